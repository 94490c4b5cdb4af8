#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "acl/load.h"
#include "base/context_pool.h"
#include "base/file.h"
#include "base/local_frames.h"
#include "base/spawn_bound.h"
#include "base/task_group.h"
#include "cmd/client_log.h"
#include "cmd/geoip/mmdb.h"
#include "cmd/orderly_end.h"
#include "cmd/quic_settings.h"
#include "cmd/resolver.h"
#include "cmd/runners.h"
#include "cmd/settings.h"
#include "congestion/brutal.h"
#include "conns/obfs/obfuscator.h"
#include "core/client.h"
#include "frontends/http/proxy.h"
#include "frontends/http/server.h"
#include "frontends/redirect/tcp_redirect.h"
#include "frontends/relay/tcp_relay.h"
#include "frontends/relay/udp_relay.h"
#include "frontends/socks5/server.h"
#include "frontends/tproxy/tcp_tproxy.h"
#include "frontends/tproxy/udp_tproxy.h"
#include "logging/logger.h"
#include "transport/transport.h"

namespace cmd {

namespace {

namespace asio = boost::asio;

constexpr std::string_view defaultMMDBPath = "GeoLite2-Country.mmdb";

// Where the front-ends hand their serve results to the main thread. Only
// the first result is ever taken: it ends the process.
class ResultQueue {
 public:
  void post(base::Error err) {
    std::call_once(once_, [&] { result_.set_value(std::move(err)); });
  }
  base::Error take() { return result_.get_future().get(); }

 private:
  std::once_flag once_;
  std::promise<base::Error> result_;
};

// Runs a start-up step on the I/O threads and waits for its result.
template <class T>
T runOn(asio::io_context& io, base::Task<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// The certificates a PEM text holds; other blocks are skipped.
int countPEMCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  int n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++n;
  }
  return n;
}

quic::ClientTLSConfig clientTLSConfig(const ClientConfig& config) {
  quic::ClientTLSConfig tls;
  tls.serverName = config.ServerName;
  tls.insecure = config.Insecure;
  tls.alpn = alpnList(config.ALPN);
  if (!config.CustomCA.empty()) {
    auto pem = base::readFile(config.CustomCA);
    if (!pem) processLogger().fatal("Failed to load CA", {{"error", pem.error()}, {"file", config.CustomCA}});
    if (countPEMCertificates(*pem) == 0) processLogger().fatal("Failed to parse CA", {{"file", config.CustomCA}});
    tls.caFile = config.CustomCA;
  }
  return tls;
}

std::string authBytes(const ClientConfig& config) {
  if (!config.Auth.empty()) return std::string(config.Auth.begin(), config.Auth.end());
  return config.AuthString;
}

std::shared_ptr<congestion::CongestionControl> clientCongestionFactory(std::uint64_t refBPS) {
  return congestion::NewBrutalSender(refBPS);
}

base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> clientGeoIPLoad(std::string path) {
  auto logInfo = [](std::string_view message, const geoip::LogFields& fields) {
    logging::Fields out;
    for (const auto& [k, v] : fields) out.push_back({k, v});
    processLogger().info(message, out);
  };
  std::string url = processSettings().text("mmdb-url");
  co_return co_await geoip::loadMMDBReader(std::move(path), std::move(url), std::move(logInfo));
}

base::Task<base::Result<std::shared_ptr<acl::Engine>>> loadACL(std::string path, std::string mmdb) {
  acl::ResolveFunc resolve = [](std::string host) { return processClientTransport().resolveIPAddr(std::move(host)); };
  acl::GeoIPLoadFunc geoIP = [mmdb = std::move(mmdb)] {
    return clientGeoIPLoad(mmdb.empty() ? std::string(defaultMMDBPath) : mmdb);
  };
  co_return co_await acl::LoadFromFile(std::move(path), std::move(resolve), std::move(geoIP));
}

VELMORIC_LOCAL_FRAMES_BEGIN
// The QUIC connections the client dials, so that a stop can close the one
// being set up or authenticated: until the client is connected nothing else
// would, and the server would carry on with its handshake or its check to
// its time limit.
class DialledConnections : public std::enable_shared_from_this<DialledConnections> {
 public:
  // Dials as the client's own dialling does, keeping what it dials.
  core::Client::DialFunc dialer(core::DialOptions dial) {
    auto options = std::make_shared<const core::DialOptions>(std::move(dial));
    return [self = shared_from_this(), options] { return dialKept(self, options); };
  }

  // Gives up the dial in progress, which closes its attempt (or the
  // connection it has just made), and closes the last connection dialled,
  // if it has not gone; returns once their closes have been written. A dial
  // asked for later fails at once. Blocks: not from io's thread.
  void stop(asio::io_context& io) {
    std::shared_ptr<quic::Connection> conn;
    std::shared_ptr<Dialling> dialling;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      conn = last_.lock();
      dialling = dialling_;
    }
    if (dialling) runOn(io, giveUp(dialling));
    if (conn) runOn(io, conn->stop());
  }

 private:
  using Dialled = base::Result<std::shared_ptr<quic::Connection>>;

  // A dial in progress. Used on io only.
  struct Dialling {
    explicit Dialling(const asio::any_io_executor& ex) : ended(ex, base::TimePoint::max()) {}
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    asio::steady_timer ended;  // cancelled once over
    bool over = false;
  };

  static base::Task<void> giveUp(std::shared_ptr<Dialling> d) {
    if (!d->over) d->cancel->emit(asio::cancellation_type::terminal);
    while (!d->over) co_await d->ended.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // What a cancelled step throws (a lookup, a carrier's connect) becomes
  // its error: the runner's thread waits for the result.
  static base::Task<std::optional<Dialled>> cancellableDial(std::shared_ptr<const core::DialOptions> o) {
    try {
      co_return co_await o->transport->QUICDial(o->protocol, o->serverAddr, o->tlsConfig, o->quicConfig, o->obfuscator);
    } catch (const boost::system::system_error& e) {
      co_return Dialled(base::Error::FromCode(e.code()));
    }
  }

  static base::Task<Dialled> dialKept(std::shared_ptr<DialledConnections> self,
                                      std::shared_ptr<const core::DialOptions> o) {
    auto ex = co_await asio::this_coro::executor;
    auto dialling = std::make_shared<Dialling>(ex);
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) co_return core::errClientClosed();
      self->dialling_ = dialling;
    }
    auto dialled = co_await base::spawnBound(ex, cancellableDial(o), dialling->cancel, asio::use_awaitable);
    auto conn = co_await keep(self, std::move(*dialled));
    {
      std::lock_guard lock(self->mu_);
      if (self->dialling_ == dialling) self->dialling_.reset();
    }
    dialling->over = true;
    dialling->ended.cancel();
    co_return conn;
  }

  // A connection made after the stop has begun is closed at once.
  static base::Task<Dialled> keep(std::shared_ptr<DialledConnections> self, Dialled conn) {
    if (!conn) co_return conn;
    {
      std::lock_guard lock(self->mu_);
      if (!self->stopped_) {
        self->last_ = *conn;
        co_return conn;
      }
    }
    co_await (*conn)->stop();
    co_return core::errClientClosed();
  }

  std::mutex mu_;
  std::weak_ptr<quic::Connection> last_;
  std::shared_ptr<Dialling> dialling_;
  bool stopped_ = false;
};
VELMORIC_LOCAL_FRAMES_END

// A front-end asks for credentials only with both a user and a password;
// one without the other (a misspelt key, a line left out) leaves it open to
// everyone, which the operator should hear of.
void warnIfHalfCredentials(std::string_view frontend, const std::string& listen, const std::string& user,
                           const std::string& password) {
  if (listen.empty() || user.empty() == password.empty()) return;
  processLogger().warn(fmt::format("{} {} set without a {}: the {} server asks clients for no credentials", frontend,
                                   user.empty() ? "password" : "user", user.empty() ? "user" : "password", frontend));
}

[[noreturn]] void startTUN() {
  processLogger().fatal("TUN mode is not available in this build of the program: it was built without TUN support");
}

// The texts a front-end logs as it starts.
struct FrontendTexts {
  std::string_view failed;   // it could not be made: the process ends
  std::string_view running;  // it serves
};

// Makes one front-end, has the orderly end stop it, and serves it; the serve
// result goes to results.
VELMORIC_LOCAL_FRAMES_BEGIN
template <class Frontend>
base::Task<void> serveFrontend(base::Task<base::Result<std::shared_ptr<Frontend>>> make, FrontendTexts texts,
                               std::string addr, ResultQueue* results, OrderlyEnd* end) {
  auto made = co_await std::move(make);
  if (!made) processLogger().fatal(texts.failed, {{"error", made.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *made] { frontend->stop(); });
  processLogger().info(texts.running, {{"addr", addr}});
  auto err = co_await (*made)->listenAndServe();
  results->post(std::move(err));
}
VELMORIC_LOCAL_FRAMES_END

socks5::ServerOptions socks5Options(std::shared_ptr<core::Client> client, const ClientSOCKS5& config,
                                    std::shared_ptr<const acl::Engine> engine) {
  socks5::ServerOptions o;
  o.client = std::move(client);
  o.transport = &processClientTransport();
  o.listenAddr = config.Listen;
  if (!config.User.empty() && !config.Password.empty()) o.authFunc = userPasswordCheck(config.User, config.Password);
  o.tcpTimeout = std::chrono::seconds(config.Timeout);
  o.aclEngine = std::move(engine);
  o.disableUDP = config.DisableUDP;
  o.events = {socks5TCPRequestFunc, socks5TCPErrorFunc, socks5UDPAssociateFunc, socks5UDPErrorFunc};
  return o;
}

base::Task<void> serveHTTP(std::shared_ptr<core::Client> client, ClientHTTP config,
                           std::shared_ptr<const acl::Engine> engine, ResultQueue* results, OrderlyEnd* end) {
  http::ProxyOptions o;
  o.client = std::move(client);
  o.transport = &processClientTransport();
  o.idleTimeout = std::chrono::seconds(config.Timeout);
  o.aclEngine = std::move(engine);
  if (!config.User.empty() && !config.Password.empty()) o.authFunc = userPasswordCheck(config.User, config.Password);
  o.events = {httpRequestFunc, httpErrorFunc};
  auto handler = http::NewProxyHTTPServer(std::move(o));
  if (!handler) processLogger().fatal("Failed to initialize HTTP server", {{"error", handler.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *handler] { frontend->stop(); });
  // The key and certificate are read when the server starts serving.
  const bool tls = !config.Cert.empty() && !config.Key.empty();
  processLogger().info(tls ? "HTTPS server up and running" : "HTTP server up and running", {{"addr", config.Listen}});
  base::Error err;
  if (tls) {
    err = co_await http::ListenAndServeTLS(config.Listen, config.Cert, config.Key, *handler);
  } else {
    err = co_await http::listenAndServe(config.Listen, *handler);
  }
  results->post(std::move(err));
}

relay::Options relayOptions(std::shared_ptr<core::Client> client, const Relay& entry, relay::Events events) {
  relay::Options o;
  o.client = std::move(client);
  o.listenAddr = entry.Listen;
  o.remote = entry.Remote;
  o.timeout = std::chrono::seconds(entry.Timeout);
  o.events = std::move(events);
  return o;
}

// The options of a transparent-proxy or redirect listener.
tproxy::ListenOptions listenOptions(std::shared_ptr<core::Client> client, const ListenTimeout& config,
                                    tproxy::Events events) {
  return {std::move(client), config.Listen, std::chrono::seconds(config.Timeout), std::move(events)};
}

}  // namespace

void client(ClientConfig config) {
  OrderlyEnd end("Client");
  processLogger().info("Client configuration loaded", {{"config", config.String()}});
  warnIfHalfCredentials("SOCKS5", config.SOCKS5.Listen, config.SOCKS5.User, config.SOCKS5.Password);
  warnIfHalfCredentials("HTTP", config.HTTP.Listen, config.HTTP.User, config.HTTP.Password);

  if (!config.Resolver.empty()) {
    if (auto err = setResolver(config.Resolver); err.failed())
      processLogger().fatal("Failed to set resolver", {{"error", err}});
  }

  // Everything below lives until the process ends; the I/O thread is never
  // joined because the runner never returns. Every byte goes through the one
  // QUIC connection to the server, so the connection, the front-ends and the
  // sockets they accept share one context run by one thread: a byte moves
  // from socket to stream without changing threads. Blocking work (system
  // name lookups) has its own pool.
  base::ContextPool pool(1);
  asio::io_context& io = pool.context(0);

  const quic::ClientTLSConfig tls = clientTLSConfig(config);
  const quic::Config quicConfig = clientQUICConfig(config);
  const std::string auth = authBytes(config);
  std::shared_ptr<obfs::Obfuscator> obfuscator;
  if (!config.Obfs.empty()) obfuscator = std::make_shared<obfs::XPlusObfuscator>(config.Obfs);

  if (!config.ResolvePreference.empty()) {
    auto pref = transport::ResolvePreferenceFromString(config.ResolvePreference);
    if (!pref) processLogger().fatal("Failed to parse the resolve preference", {{"error", pref.error()}});
    processClientTransport().resolvePreference = *pref;
  }

  std::shared_ptr<const acl::Engine> engine;
  if (!config.ACL.empty()) {
    auto loaded = runOn(io, loadACL(config.ACL, config.MMDB));
    if (!loaded) processLogger().fatal("Failed to parse ACL", {{"error", loaded.error()}, {"file", config.ACL}});
    engine = std::move(loaded).value();
  }

  // The configuration check has rejected a bad speed already.
  const auto speed = config.Speed();
  const auto [up, down] = speed.ok() ? *speed : linkSpeed{};

  core::DialOptions dial;
  dial.serverAddr = config.Server;
  dial.protocol = config.Protocol;
  dial.tlsConfig = tls;
  dial.quicConfig = quicConfig;
  dial.transport = &processClientTransport();
  dial.obfuscator = obfuscator;
  core::ClientOptions options;
  options.auth = auth;
  options.sendBPS = up;
  options.recvBPS = down;
  options.congestionFactory = clientCongestionFactory;
  auto dialled = std::make_shared<DialledConnections>();
  // Ahead of the tunnel's own step, and from the first attempt on.
  end.add(OrderlyEnd::Stage::tunnel, [dialled, &io] { dialled->stop(io); });
  std::shared_ptr<core::Client> tunnel;
  for (int failures = 0;;) {
    auto c = runOn(io, core::Client::NewClientWithDialer(dialled->dialer(dial), options));
    if (c) {
      tunnel = std::move(c).value();
      break;
    }
    // An attempt that a stop closed: the stop ends the process.
    end.waitIfStopping();
    processLogger().error("Failed to initialize client", {{"error", c.error()}});
    ++failures;
    if (config.Retry >= 0 && failures > config.Retry) processLogger().fatal("Out of retries, exiting...");
    processLogger().info("Retrying...", {{"retry", failures}, {"interval", config.RetryInterval}});
    if (config.RetryInterval > 0) std::this_thread::sleep_for(std::chrono::seconds(config.RetryInterval));
  }
  processLogger().info("Connected", {{"addr", config.Server}});
  end.add(OrderlyEnd::Stage::tunnel, [tunnel] { tunnel->stop(); });
  // After the sessions: their lookups go through it to the end.
  end.add(OrderlyEnd::Stage::carriers, [] { processClientTransport().stop(); });

  // A TUN device ends the process whatever the other front-ends would do,
  // so it is refused before any of them starts.
  if (!config.TUN.Name.empty()) startTUN();
  ResultQueue results;
  // The serve loops are tasks for the life of the process, with no owner to
  // cancel them: the orderly stop stops each front-end, which refuses what
  // it accepts from then on, and the process ends.
  auto serve = [&](auto make, FrontendTexts texts, const std::string& addr) {
    asio::co_spawn(io, serveFrontend(std::move(make), texts, addr, &results, &end), asio::detached);
  };
  if (!config.SOCKS5.Listen.empty()) {
    serve(socks5::NewServer(socks5Options(tunnel, config.SOCKS5, engine)),
          {"Failed to initialize SOCKS5 server", "SOCKS5 server up and running"}, config.SOCKS5.Listen);
  }
  if (!config.HTTP.Listen.empty()) {
    asio::co_spawn(io, serveHTTP(tunnel, config.HTTP, engine, &results, &end), asio::detached);
  }
  if (!config.TCPRelay.Listen.empty()) config.TCPRelays.push_back(config.TCPRelay);
  for (const Relay& entry : config.TCPRelays) {
    serve(relay::NewTCPRelay(relayOptions(tunnel, entry, {tcpRelayConnFunc, tcpRelayErrorFunc})),
          {"Failed to initialize TCP relay", "TCP relay up and running"}, entry.Listen);
  }
  if (!config.UDPRelay.Listen.empty()) config.UDPRelays.push_back(config.UDPRelay);
  for (const Relay& entry : config.UDPRelays) {
    serve(relay::NewUDPRelay(relayOptions(tunnel, entry, {udpRelayConnFunc, udpRelayErrorFunc})),
          {"Failed to initialize UDP relay", "UDP relay up and running"}, entry.Listen);
  }
  if (!config.TCPTProxy.Listen.empty()) {
    serve(tproxy::NewTCPTProxy(listenOptions(tunnel, config.TCPTProxy, {tcpTProxyConnFunc, tcpTProxyErrorFunc})),
          {"Failed to initialize TCP TProxy", "TCP TProxy up and running"}, config.TCPTProxy.Listen);
  }
  if (!config.UDPTProxy.Listen.empty()) {
    serve(tproxy::NewUDPTProxy(listenOptions(tunnel, config.UDPTProxy, {udpTProxyConnFunc, udpTProxyErrorFunc})),
          {"Failed to initialize UDP TProxy", "UDP TProxy up and running"}, config.UDPTProxy.Listen);
  }
  if (!config.TCPRedirect.Listen.empty()) {
    serve(redirect::NewTCPRedirect(
              listenOptions(tunnel, config.TCPRedirect, {tcpRedirectConnFunc, tcpRedirectErrorFunc})),
          {"Failed to initialize TCP Redirect", "TCP Redirect up and running"}, config.TCPRedirect.Listen);
  }

  base::Error err = results.take();
  end.waitIfStopping();
  processLogger().fatal("Client shutdown", {{"error", err}});
}

}  // namespace cmd
