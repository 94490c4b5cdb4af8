#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "acl/load.h"
#include "base/context_pool.h"
#include "base/file.h"
#include "base/task_group.h"
#include "cmd/client_log.h"
#include "cmd/geoip/mmdb.h"
#include "cmd/orderly_end.h"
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

constexpr std::uint64_t defaultStreamReceiveWindow = 15728640;      // 15 MiB
constexpr std::uint64_t defaultConnectionReceiveWindow = 67108864;  // 64 MiB
constexpr auto clientKeepAlivePeriod = std::chrono::seconds(10);
constexpr std::string_view defaultALPN = "velmoric";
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
  tls.alpn.push_back(config.ALPN.empty() ? std::string(defaultALPN) : config.ALPN);
  if (!config.CustomCA.empty()) {
    auto pem = base::readFile(config.CustomCA);
    if (!pem) processLogger().fatal("Failed to load CA", {{"error", pem.error()}, {"file", config.CustomCA}});
    if (countPEMCertificates(*pem) == 0) processLogger().fatal("Failed to parse CA", {{"file", config.CustomCA}});
    tls.caFile = config.CustomCA;
  }
  return tls;
}

quic::Config clientQUICConfig(const ClientConfig& config) {
  quic::Config q;
  q.streamReceiveWindow = config.ReceiveWindowConn == 0 ? defaultStreamReceiveWindow : config.ReceiveWindowConn;
  q.connectionReceiveWindow = config.ReceiveWindow == 0 ? defaultConnectionReceiveWindow : config.ReceiveWindow;
  q.keepAlivePeriod = clientKeepAlivePeriod;
  q.disablePathMTUDiscovery = config.DisableMTUDiscovery;
  q.enableDatagrams = true;
  return q;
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

base::Task<base::Result<std::shared_ptr<core::Client>>> connectClient(core::DialOptions dial,
                                                                      core::ClientOptions options) {
  co_return co_await core::Client::NewClient(std::move(dial), std::move(options));
}

[[noreturn]] void startTUN() {
  processLogger().fatal("TUN mode is not available in this build of the program: it was built without TUN support");
}

base::Task<void> serveSOCKS5(std::shared_ptr<core::Client> client, ClientSOCKS5 config,
                             std::shared_ptr<const acl::Engine> engine, ResultQueue* results, OrderlyEnd* end) {
  socks5::ServerOptions o;
  o.client = std::move(client);
  o.transport = &processClientTransport();
  o.listenAddr = config.Listen;
  if (!config.User.empty() && !config.Password.empty()) o.authFunc = userPasswordCheck(config.User, config.Password);
  o.tcpTimeout = std::chrono::seconds(config.Timeout);
  o.aclEngine = std::move(engine);
  o.disableUDP = config.DisableUDP;
  o.events = {socks5TCPRequestFunc, socks5TCPErrorFunc, socks5UDPAssociateFunc, socks5UDPErrorFunc};
  auto server = co_await socks5::NewServer(std::move(o));
  if (!server) processLogger().fatal("Failed to initialize SOCKS5 server", {{"error", server.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *server] { frontend->stop(); });
  processLogger().info("SOCKS5 server up and running", {{"addr", config.Listen}});
  auto err = co_await (*server)->listenAndServe();
  results->post(std::move(err));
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

base::Task<void> serveTCPRelay(std::shared_ptr<core::Client> client, Relay entry, ResultQueue* results,
                               OrderlyEnd* end) {
  relay::Options o{std::move(client),
                   entry.Listen,
                   entry.Remote,
                   std::chrono::seconds(entry.Timeout),
                   {tcpRelayConnFunc, tcpRelayErrorFunc}};
  auto r = co_await relay::NewTCPRelay(std::move(o));
  if (!r) processLogger().fatal("Failed to initialize TCP relay", {{"error", r.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *r] { frontend->stop(); });
  processLogger().info("TCP relay up and running", {{"addr", entry.Listen}});
  auto err = co_await (*r)->listenAndServe();
  results->post(std::move(err));
}

base::Task<void> serveUDPRelay(std::shared_ptr<core::Client> client, Relay entry, ResultQueue* results,
                               OrderlyEnd* end) {
  relay::Options o{std::move(client),
                   entry.Listen,
                   entry.Remote,
                   std::chrono::seconds(entry.Timeout),
                   {udpRelayConnFunc, udpRelayErrorFunc}};
  auto r = co_await relay::NewUDPRelay(std::move(o));
  if (!r) processLogger().fatal("Failed to initialize UDP relay", {{"error", r.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *r] { frontend->stop(); });
  processLogger().info("UDP relay up and running", {{"addr", entry.Listen}});
  auto err = co_await (*r)->listenAndServe();
  results->post(std::move(err));
}

base::Task<void> serveTCPTProxy(std::shared_ptr<core::Client> client, ListenTimeout config, ResultQueue* results,
                                OrderlyEnd* end) {
  tproxy::ListenOptions o{
      std::move(client), config.Listen, std::chrono::seconds(config.Timeout), {tcpTProxyConnFunc, tcpTProxyErrorFunc}};
  auto t = co_await tproxy::NewTCPTProxy(std::move(o));
  if (!t) processLogger().fatal("Failed to initialize TCP TProxy", {{"error", t.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *t] { frontend->stop(); });
  processLogger().info("TCP TProxy up and running", {{"addr", config.Listen}});
  auto err = co_await (*t)->listenAndServe();
  results->post(std::move(err));
}

base::Task<void> serveUDPTProxy(std::shared_ptr<core::Client> client, ListenTimeout config, ResultQueue* results,
                                OrderlyEnd* end) {
  tproxy::ListenOptions o{
      std::move(client), config.Listen, std::chrono::seconds(config.Timeout), {udpTProxyConnFunc, udpTProxyErrorFunc}};
  auto t = co_await tproxy::NewUDPTProxy(std::move(o));
  if (!t) processLogger().fatal("Failed to initialize UDP TProxy", {{"error", t.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *t] { frontend->stop(); });
  processLogger().info("UDP TProxy up and running", {{"addr", config.Listen}});
  auto err = co_await (*t)->listenAndServe();
  results->post(std::move(err));
}

base::Task<void> serveTCPRedirect(std::shared_ptr<core::Client> client, ListenTimeout config, ResultQueue* results,
                                  OrderlyEnd* end) {
  redirect::ListenOptions o{std::move(client),
                            config.Listen,
                            std::chrono::seconds(config.Timeout),
                            {tcpRedirectConnFunc, tcpRedirectErrorFunc}};
  auto r = co_await redirect::NewTCPRedirect(std::move(o));
  if (!r) processLogger().fatal("Failed to initialize TCP Redirect", {{"error", r.error()}});
  end->add(OrderlyEnd::Stage::sessions, [frontend = *r] { frontend->stop(); });
  processLogger().info("TCP Redirect up and running", {{"addr", config.Listen}});
  auto err = co_await (*r)->listenAndServe();
  results->post(std::move(err));
}

}  // namespace

void client(ClientConfig config) {
  OrderlyEnd end("Client");
  processLogger().info("Client configuration loaded", {{"config", config.String()}});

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
  std::shared_ptr<core::Client> tunnel;
  for (int failures = 0;;) {
    auto c = runOn(io, connectClient(dial, options));
    if (c) {
      tunnel = std::move(c).value();
      break;
    }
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
  if (!config.SOCKS5.Listen.empty()) {
    asio::co_spawn(io, serveSOCKS5(tunnel, config.SOCKS5, engine, &results, &end), asio::detached);
  }
  if (!config.HTTP.Listen.empty()) {
    asio::co_spawn(io, serveHTTP(tunnel, config.HTTP, engine, &results, &end), asio::detached);
  }
  if (!config.TCPRelay.Listen.empty()) config.TCPRelays.push_back(config.TCPRelay);
  for (const Relay& entry : config.TCPRelays) {
    asio::co_spawn(io, serveTCPRelay(tunnel, entry, &results, &end), asio::detached);
  }
  if (!config.UDPRelay.Listen.empty()) config.UDPRelays.push_back(config.UDPRelay);
  for (const Relay& entry : config.UDPRelays) {
    asio::co_spawn(io, serveUDPRelay(tunnel, entry, &results, &end), asio::detached);
  }
  if (!config.TCPTProxy.Listen.empty()) {
    asio::co_spawn(io, serveTCPTProxy(tunnel, config.TCPTProxy, &results, &end), asio::detached);
  }
  if (!config.UDPTProxy.Listen.empty()) {
    asio::co_spawn(io, serveUDPTProxy(tunnel, config.UDPTProxy, &results, &end), asio::detached);
  }
  if (!config.TCPRedirect.Listen.empty()) {
    asio::co_spawn(io, serveTCPRedirect(tunnel, config.TCPRedirect, &results, &end), asio::detached);
  }

  base::Error err = results.take();
  end.waitIfStopping();
  processLogger().fatal("Client shutdown", {{"error", err}});
}

}  // namespace cmd
