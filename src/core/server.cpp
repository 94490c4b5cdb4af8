#include "core/server.h"

#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/server_client.h"
#include "transport/transport.h"

namespace core {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

std::string authLabel(const std::string& auth) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

Server::Server(std::shared_ptr<quic::Listener> listener, ServerOptions options, TrafficMetrics metrics)
    : listener_(std::move(listener)), options_(std::move(options)), metrics_(std::move(metrics)) {}

Task<Result<std::shared_ptr<Server>>> Server::NewServer(
    std::string listenAddr, std::string protocol, quic::ServerTlsConfig tlsConfig, quic::Config quicConfig,
    const transport::ServerTransport& transport, std::uint64_t sendBPS, std::uint64_t recvBPS,
    CongestionFactory congestionFactory, bool disableUDP, std::shared_ptr<AclEngine> aclEngine,
    std::shared_ptr<obfs::Obfuscator> obfuscator, ConnectFunc connectFunc, DisconnectFunc disconnectFunc,
    TCPRequestFunc tcpRequestFunc, TCPErrorFunc tcpErrorFunc, UDPRequestFunc udpRequestFunc, UDPErrorFunc udpErrorFunc,
    metrics::Registry* registry) {
  auto listener = co_await transport.QUICListen(std::move(protocol), std::move(listenAddr), std::move(tlsConfig),
                                                std::move(quicConfig), std::move(obfuscator));
  if (!listener) co_return listener.error();
  ServerOptions o;
  o.transport = &transport;
  o.sendBPS = sendBPS;
  o.recvBPS = recvBPS;
  o.congestionFactory = std::move(congestionFactory);
  o.disableUDP = disableUDP;
  o.aclEngine = std::move(aclEngine);
  o.connectFunc = std::move(connectFunc);
  o.disconnectFunc = std::move(disconnectFunc);
  o.tcpRequestFunc = std::move(tcpRequestFunc);
  o.tcpErrorFunc = std::move(tcpErrorFunc);
  o.udpRequestFunc = std::move(udpRequestFunc);
  o.udpErrorFunc = std::move(udpErrorFunc);
  o.registry = registry;
  co_return NewServerOnListener(std::move(*listener), std::move(o));
}

Result<std::shared_ptr<Server>> Server::NewServerOnListener(std::shared_ptr<quic::Listener> listener,
                                                            ServerOptions options) {
  TrafficMetrics m;
  if (options.registry) {
    const std::vector<std::string> labels{"auth"};
    m.up = std::make_shared<metrics::CounterVec>(upCounterName, "", labels);
    m.down = std::make_shared<metrics::CounterVec>(downCounterName, "", labels);
    m.conns = std::make_shared<metrics::GaugeVec>(connGaugeName, "", labels);
    for (std::shared_ptr<metrics::Collector> c :
         {std::shared_ptr<metrics::Collector>(m.up), std::shared_ptr<metrics::Collector>(m.down),
          std::shared_ptr<metrics::Collector>(m.conns)}) {
      // The runner hands over a registry of its own; a clash is a programming error.
      if (auto err = options.registry->Register(c)) std::abort();
    }
  }
  return std::make_shared<Server>(std::move(listener), std::move(options), std::move(m));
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
    asio::co_spawn(cex ? cex : ex, handleClient(std::move(*conn)), asio::detached);
  }
}

Error Server::Close() { return listener_->close(); }

Task<void> Server::handleClient(std::shared_ptr<quic::Connection> conn) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;

  // The limit applies to accepting the control stream only. It closes the
  // connection itself, which also ends the pending accept.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(ex, controlStreamTimeout);
  timer->async_wait([settled, conn, timer](const boost::system::error_code& ec) {
    if (ec || settled->exchange(true)) return;
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
  });
  auto control = co_await conn->acceptStream();
  if (settled->exchange(true)) co_return;
  timer->cancel();
  if (!control) {
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
    co_return;
  }

  auto hs = co_await handleControlStream(*conn, **control);
  if (hs.err) {
    conn->closeWithError(closeCodeProtocol, closeReasonProtocol);
    co_return;
  }
  if (!hs.ok) {
    conn->closeWithError(closeCodeAuth, closeReasonAuth);
    co_return;
  }
  auto sc = std::make_shared<serverClient>(ex, hs.v2, conn, options_, hs.auth, metrics_);
  auto err = co_await sc->Run();
  conn->closeWithError(closeCodeGeneric, "");
  options_.disconnectFunc(conn->remoteAddr(), hs.auth, err);
}

Task<Server::Handshake> Server::handleControlStream(quic::Connection& conn, quic::Stream& control) {
  Handshake out;
  std::uint8_t version[1] = {0};
  auto r = co_await control.read(version);
  if (r.n == 0) {
    out.err = r.err ? r.err : base::eof();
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
  if (hello->Rate.SendBPS == 0 || hello->Rate.RecvBPS == 0) {
    out.err = Error::New("invalid rate from client");
    co_return out;
  }
  std::uint64_t sendBPS = hello->Rate.RecvBPS;
  if (options_.sendBPS != 0 && options_.sendBPS < sendBPS) sendBPS = options_.sendBPS;
  std::uint64_t recvBPS = hello->Rate.SendBPS;
  if (options_.recvBPS != 0 && options_.recvBPS < recvBPS) recvBPS = options_.recvBPS;

  auto verdict = co_await options_.connectFunc(conn.remoteAddr(), hello->Auth, sendBPS, recvBPS);
  serverHello answer{verdict.ok, {sendBPS, recvBPS}, verdict.message};
  if (auto err = co_await writeRecord(control, answer)) {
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
