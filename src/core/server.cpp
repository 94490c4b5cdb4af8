#include "core/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/serialised.h"
#include "core/server_client.h"
#include "transport/transport.h"

namespace core {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// 64 bits: series of different clients do not collide in practice.
constexpr std::size_t authLabelDigits = 16;
constexpr std::size_t metricsLabelKeyLen = 32;

const Error& errBlocked() {
  static const Error e = Error::New("blocked by ACL");
  return e;
}

Task<acl::Lookup> lookupOn(const transport::ServerTransport* t, std::string host) {
  transport::ResolveResult r = co_await t->resolveIPAddr(std::move(host));
  co_return acl::Lookup{std::move(r.addr), r.isDomain, std::move(r.err)};
}

// The server connects itself for direct and proxy alike, so every verdict
// needs the destination resolved; without rules every destination is direct.
// A name that did not resolve here may still be reached through an outbound
// SOCKS5 server.
acl::Router serverRouter(const ServerOptions& o) {
  acl::RouterOptions r;
  r.match = o.aclMatch;
  r.withoutRules = acl::Action::direct;
  const transport::ServerTransport* t = o.transport;
  r.lookup = [t](std::string host) { return lookupOn(t, std::move(host)); };
  r.passUnresolvedNames = t->SOCKS5Enabled();
  r.refuseUnresolved = true;
  r.blocked = errBlocked();
  return acl::Router(std::move(r));
}

// Returns when the connection has ended, with its error. Before its hello
// is answered a client can open no stream but the control stream, so
// nothing is accepted meanwhile.
Task<Error> connectionEnd(quic::Connection& conn) {
  for (;;) {
    auto stream = co_await conn.acceptStream();
    if (!stream) co_return stream.error();
  }
}

// Refusals at a cap are written to the log: a flood of handshakes at a full
// cap is reported about once a second per cap, not once per connection.
constexpr auto refusalReportInterval = std::chrono::seconds(1);

std::array<std::shared_ptr<RefusalTally>, 2> refusalTallies(const std::shared_ptr<const serverShared>& shared) {
  std::array<std::shared_ptr<RefusalTally>, 2> out;
  if (!shared->options.events.refusedAtCap) return out;
  for (auto cap : {PendingAuth::Cap::perAddress, PendingAuth::Cap::overall}) {
    out[static_cast<std::size_t>(cap)] = std::make_shared<RefusalTally>(
        refusalReportInterval, [shared, cap](const net::Endpoint& last, std::uint64_t count) {
          shared->options.events.refusedAtCap(last, cap, count);
        });
  }
  return out;
}

// The authentication check, given up when the connection ends first.
Task<Result<ConnectResult>> whileConnected(quic::Connection& conn, Task<ConnectResult> check) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await base::serialised(std::move(check) || connectionEnd(conn));
  if (r.index() == 1) co_return std::get<1>(r).failed() ? std::get<1>(r) : base::eof();
  co_return std::move(std::get<0>(r));
}

}  // namespace

std::string authLabel(std::span<const std::uint8_t> key, const std::string& auth) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(auth.data()),
       auth.size(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(authLabelDigits);
  for (std::size_t i = 0; i < authLabelDigits / 2; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

quic::Config withHelloCredit(quic::Config cfg) {
  cfg.initialIncomingStreams = helloIncomingStreams;
  cfg.initialConnectionReceiveWindow = helloConnectionReceiveWindow;
  return cfg;
}

Server::Server(std::shared_ptr<quic::Listener> listener, std::shared_ptr<const serverShared> shared)
    : listener_(std::move(listener)),
      shared_(std::move(shared)),
      options_(shared_->options),
      pendingAuth_(std::make_shared<PendingAuth>(options_.maxUnauthenticated, options_.maxUnauthenticatedPerAddr)),
      refusals_(refusalTallies(shared_)) {}

Task<Result<std::shared_ptr<Server>>> Server::NewServer(ListenOptions listen, ServerOptions options) {
  auto listener = co_await options.transport->QUICListen(
      std::move(listen.protocol), std::move(listen.listenAddr), std::move(listen.tlsConfig),
      withHelloCredit(std::move(listen.quicConfig)), std::move(listen.obfuscator));
  if (!listener) co_return listener.error();
  co_return NewServerOnListener(std::move(*listener), std::move(options));
}

Result<std::shared_ptr<Server>> Server::NewServerOnListener(std::shared_ptr<quic::Listener> listener,
                                                            ServerOptions options) {
  TrafficMetrics m;
  if (options.registry) {
    if (options.metricsLabelKey.empty()) {
      options.metricsLabelKey.resize(metricsLabelKeyLen);
      if (RAND_bytes(options.metricsLabelKey.data(), static_cast<int>(metricsLabelKeyLen)) != 1) {
        return Error::New("cannot make a metrics label key");
      }
    }
    const std::vector<std::string> labels{"auth"};
    m.up = std::make_shared<metrics::CounterVec>(
        upCounterName, "Bytes received from clients (uplink), by client authentication", labels);
    m.down = std::make_shared<metrics::CounterVec>(
        downCounterName, "Bytes sent to clients (downlink), by client authentication", labels);
    m.conns = std::make_shared<metrics::GaugeVec>(
        connGaugeName, "Request streams (proxied TCP connections and UDP sessions) open now, by client authentication",
        labels);
    for (std::shared_ptr<metrics::Collector> c :
         {std::shared_ptr<metrics::Collector>(m.up), std::shared_ptr<metrics::Collector>(m.down),
          std::shared_ptr<metrics::Collector>(m.conns)}) {
      // The runner hands over a registry of its own; a clash is a programming error.
      if (auto err = options.registry->Register(c); err.failed()) std::abort();
    }
  }
  auto router = serverRouter(options);
  auto shared = std::make_shared<const serverShared>(std::move(options), std::move(router), std::move(m));
  return std::make_shared<Server>(std::move(listener), std::move(shared));
}

Task<Error> Server::Serve() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener_->accept();
    if (!conn) co_return conn.error();
    // The client's streams, its outbound sockets and its datagrams are served
    // where the connection runs.
    auto cex = (*conn)->executor();
    clients_.spawn(cex ? cex : ex, handleClient(*conn));
  }
}

Error Server::Close() { return listener_->close(); }

void Server::stop() {
  // The listener's stop runs on a context of this thread's own: it hops to
  // the listener's and the connections' executors itself.
  asio::io_context io;
  auto closed = asio::co_spawn(io, listener_->stop(), asio::use_future);
  io.run();
  closed.get();
  clients_.stop();
  for (const auto& tally : refusals_) {
    if (tally) tally->close();
  }
}

Task<void> Server::handleClient(std::shared_ptr<quic::Connection> conn) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;

  // The wait for the hello ends at its limit, or earlier when a newcomer
  // takes this connection's place at a cap; either closes the connection,
  // which also ends the pending accept or read.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> giveUp = [settled, conn] {
    if (!settled->exchange(true)) conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
  };
  auto admitted = pendingAuth_->admit(conn->remoteAddr().address(), giveUp);
  if (!admitted.slot) {
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
    if (const auto& tally = refusals_[static_cast<std::size_t>(admitted.refusedAt)]) {
      tally->refused(ex, conn->remoteAddr());
    }
    co_return;
  }
  auto slot = std::move(admitted.slot);

  // The limit covers accepting the control stream and reading the hello.
  auto timer = std::make_shared<asio::steady_timer>(ex, controlStreamTimeout);
  timer->async_wait([giveUp, timer](const boost::system::error_code& ec) {
    if (!ec) giveUp();
  });
  std::function<bool()> helloRead = [settled, timer, pending = &slot] {
    timer->cancel();
    return pending->settle() && !settled->exchange(true);
  };
  auto control = co_await conn->acceptStream();
  if (!control) {
    helloRead();
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
    co_return;
  }

  auto hs = co_await handleControlStream(*conn, **control, helloRead);
  slot.release();
  if (hs.err.failed()) {
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
    co_return;
  }
  if (!hs.ok) {
    conn->closeWithError(closeCodeAuth, closeReasonAuth);
    co_return;
  }
  auto sc = std::make_shared<ServerClient>(ex, hs.v2, conn, shared_, hs.auth);
  auto err = co_await sc->run();
  conn->closeWithError(closeCodeGeneric, "");
  options_.events.disconnect(conn->remoteAddr(), hs.auth, err);
}

Task<Server::Handshake> Server::handleControlStream(quic::Connection& conn, quic::Stream& control,
                                                    std::function<bool()> helloRead) {
  Handshake out;
  std::uint8_t version[1] = {0};
  auto r = co_await control.read(version);
  if (r.n == 0) {
    out.err = r.err.failed() ? r.err : base::eof();
    co_return out;
  }
  if (version[0] != versionByteCurrent && version[0] != versionByteV2) {
    out.err = Error::Format("unsupported protocol version {}, expecting {}/{}", version[0], versionByteV2,
                            versionByteCurrent);
    co_return out;
  }
  auto hello = co_await readClientHello(control);
  if (!hello) {
    out.err = hello.error();
    co_return out;
  }
  if (!helloRead()) {
    out.err = base::timeout();
    co_return out;
  }
  if (hello->Rate.SendBPS == 0 || hello->Rate.RecvBPS == 0) {
    out.err = Error::New("invalid rate from client");
    co_return out;
  }
  std::uint64_t sendBPS = hello->Rate.RecvBPS;
  if (options_.sendBPS != 0 && options_.sendBPS < sendBPS) sendBPS = options_.sendBPS;
  std::uint64_t recvBPS = hello->Rate.SendBPS;
  if (options_.recvBPS != 0 && options_.recvBPS < recvBPS) recvBPS = options_.recvBPS;

  // The check holds the connection's place at the caps: it ends when the
  // connection does (its program killed, its request abandoned).
  auto checked = co_await whileConnected(conn, options_.connectFunc(conn.remoteAddr(), hello->Auth, sendBPS, recvBPS));
  if (!checked) {
    out.err = checked.error();
    co_return out;
  }
  auto& verdict = *checked;
  // Before the answer: a client may open request streams as soon as it has
  // read it, and the raise travels ahead of the answer's bytes.
  if (verdict.ok) conn.grantFullCredit();
  ServerHello answer{verdict.ok, {sendBPS, recvBPS}, verdict.message};
  if (auto err = co_await writeRecord(control, answer); err.failed()) {
    out.err = err;
    co_return out;
  }
  if (verdict.ok && options_.congestionFactory) conn.setCongestionControl(options_.congestionFactory(sendBPS));
  out.auth = std::move(hello->Auth);
  out.ok = verdict.ok;
  out.v2 = version[0] == versionByteV2;
  co_return out;
}

}  // namespace core
