// A tunnel server and clients on loopback over the real QUIC layer, with a
// TCP echo server and UDP echo servers as destinations.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "../quic/fixture.h"
#include "base/local_frames.h"
#include "core/client.h"
#include "core/server.h"
#include "net/resolver.h"
#include "net/tcp_conn.h"
#include "transport/transport.h"

namespace coretest {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;
using quic::test::Loop;

inline const net::Endpoint kLoopback4(asio::ip::make_address("127.0.0.1"), 0);

// Names resolve from a fixed table only, so no lookup ever leaves the host.
class TableResolver final : public net::Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  Task<Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    auto it = table_.find(host);
    if (it == table_.end()) co_return Error::Format("lookup {}: no such host", host);
    std::vector<net::IPAddr> out{net::IPAddr{asio::ip::make_address(it->second), ""}};
    co_return out;
  }

 private:
  std::map<std::string, std::string> table_;
};

// Sleeps without blocking a loop thread.
inline Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls cond every 10 ms for at most limit; true when it held.
VELMORIC_LOCAL_FRAMES_BEGIN
template <class F>
Task<bool> eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    if (cond()) co_return true;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
  co_return cond();
}
VELMORIC_LOCAL_FRAMES_END

// What the server's callbacks saw, in order.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(e));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : list_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// A TCP server that echoes every connection.
class EchoTCP {
 public:
  explicit EchoTCP(asio::any_io_executor ex) : acceptor_(ex, asio::ip::tcp::endpoint(kLoopback4.address(), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~EchoTCP() { close(); }
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  Task<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo(net::TCPConn::make(std::move(sock))), asio::detached);
    }
  }
  static Task<void> echo(std::shared_ptr<net::TCPConn> c) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await c->read(buf);
      if (r.n > 0) {
        auto w = co_await c->write(std::span<const std::uint8_t>(buf.data(), r.n));
        if (w.err.failed()) break;
      }
      if (r.err.failed()) break;
    }
    c->closeWrite();
    c->close();
  }
  asio::ip::tcp::acceptor acceptor_;
};

// A UDP server that answers every datagram with its payload repeated to
// `replySize` bytes (0: the same bytes).
class EchoUDP {
 public:
  EchoUDP(asio::any_io_executor ex, const char* ip, std::size_t replySize = 0)
      : conn_(*net::listenUDP(ex, net::Endpoint(asio::ip::make_address(ip), 0))), replySize_(replySize) {
    asio::co_spawn(ex, serve(conn_, replySize_), asio::detached);
  }
  ~EchoUDP() { conn_->close(); }
  std::uint16_t port() const { return conn_->localAddr().port(); }

 private:
  static Task<void> serve(std::shared_ptr<net::UDPConn> c, std::size_t replySize) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto r = co_await c->readFrom(buf);
      if (r.err.failed()) co_return;
      std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (replySize && r.n) {
        reply.resize(replySize);
        for (std::size_t i = r.n; i < replySize; ++i) reply[i] = reply[i % r.n];
      }
      co_await c->writeTo(reply, r.from);
    }
  }
  std::shared_ptr<net::UDPConn> conn_;
  std::size_t replySize_;
};

inline const char* actionName(acl::Action a) {
  switch (a) {
    case acl::Action::direct:
      return "direct";
    case acl::Action::proxy:
      return "proxy";
    case acl::Action::block:
      return "block";
    case acl::Action::hijack:
      return "hijack";
  }
  return "unknown";
}

// The key of the servers' metrics labels.
inline const std::vector<std::uint8_t> kLabelKey{'t', 'e', 's', 't', ' ', 'k', 'e', 'y'};

inline std::string authLabel(const std::string& auth) { return core::authLabel(kLabelKey, auth); }

struct ServerSetup {
  std::uint64_t sendBPS = 0, recvBPS = 0;
  bool disableUDP = false;
  acl::MatchFunc acl;
  std::int64_t maxIncomingStreams = 0;
  std::string listenAddr = "127.0.0.1:0";
  // Serve on this packet connection instead of a new socket at listenAddr.
  std::shared_ptr<net::PacketConn> packetConn;
  std::vector<std::uint8_t> statelessResetKey;
  base::Duration maxIdleTimeout = std::chrono::seconds(30);
  std::size_t maxUnauthenticated = core::ServerOptions{}.maxUnauthenticated;
  std::size_t maxUnauthenticatedPerAddr = core::ServerOptions{}.maxUnauthenticatedPerAddr;
  // Accepts auth "good" and refuses anything else with "go away".
  std::function<core::ConnectResult(const std::string& auth)> authenticate = [](const std::string& auth) {
    return auth == "refuse" ? core::ConnectResult{false, "go away"} : core::ConnectResult{true, "welcome"};
  };
};

// One tunnel server on loopback, recording its callbacks.
class TunnelServer {
  // Callbacks may still run after the test let go of the server.
  struct Shared {
    Events events;
    std::mutex grantMu;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> grants;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

 public:
  Events& events = shared_->events;
  metrics::Registry registry;
  transport::ServerTransport transport;
  std::shared_ptr<core::Server> server;
  net::Endpoint addr;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> grants() {
    std::lock_guard lock(shared_->grantMu);
    return shared_->grants;
  }

  // (No braced arguments: g++ 12 mishandles braced temporaries in co_await
  // expressions.)
  Task<Error> start() {
    ServerSetup s;
    co_return co_await start(s);
  }

  Task<Error> start(const ServerSetup& s) {
    quic::Config cfg = quic::test::testConfig();
    cfg.enableDatagrams = !s.disableUDP;
    cfg.maxIncomingStreams = s.maxIncomingStreams;
    cfg.statelessResetKey = s.statelessResetKey;
    cfg.maxIdleTimeout = s.maxIdleTimeout;
    Result<std::shared_ptr<quic::Listener>> ln = Error::New("no listener");
    if (s.packetConn) {
      ln = quic::listen(co_await asio::this_coro::executor, s.packetConn, quic::test::serverTLS(),
                        core::withHelloCredit(cfg));
    } else {
      ln = co_await transport.QUICListen("udp", s.listenAddr, quic::test::serverTLS(), core::withHelloCredit(cfg),
                                         nullptr);
    }
    if (!ln) co_return ln.error();
    addr = (*ln)->addr();
    core::ServerOptions o;
    o.transport = &transport;
    o.sendBPS = s.sendBPS;
    o.recvBPS = s.recvBPS;
    o.disableUDP = s.disableUDP;
    o.aclMatch = s.acl;
    o.registry = &registry;
    o.metricsLabelKey = kLabelKey;
    o.maxUnauthenticated = s.maxUnauthenticated;
    o.maxUnauthenticatedPerAddr = s.maxUnauthenticatedPerAddr;
    auto authenticate = s.authenticate;
    auto sh = shared_;
    o.connectFunc = [sh, authenticate](net::Endpoint, std::string auth, std::uint64_t send,
                                       std::uint64_t recv) -> Task<core::ConnectResult> {
      {
        std::lock_guard lock(sh->grantMu);
        sh->grants.emplace_back(send, recv);
      }
      auto r = authenticate(auth);
      sh->events.add("connect " + auth + (r.ok ? " ok" : " refused"));
      co_return r;
    };
    o.events.disconnect = [sh](const net::Endpoint&, const std::string& auth, const Error& err) {
      sh->events.add("disconnect " + auth + " " + err.text());
    };
    o.events.tcpRequest = [sh](const net::Endpoint&, const std::string&, const std::string& reqAddr, acl::Action a,
                               const std::string& arg) {
      sh->events.add("tcp request " + reqAddr + " " + actionName(a) + (arg.empty() ? "" : " " + arg));
    };
    o.events.tcpError = [sh](const net::Endpoint&, const std::string&, const std::string& reqAddr, const Error& err) {
      sh->events.add("tcp error " + reqAddr + " " + err.text());
    };
    o.events.udpRequest = [sh](const net::Endpoint&, const std::string&, std::uint32_t id) {
      sh->events.add("udp request " + std::to_string(id));
    };
    o.events.udpError = [sh](const net::Endpoint&, const std::string&, std::uint32_t id, const Error& err) {
      sh->events.add("udp error " + std::to_string(id) + " " + err.text());
    };
    auto srv = core::Server::NewServerOnListener(*ln, std::move(o));
    if (!srv) co_return srv.error();
    server = *srv;
    asio::co_spawn(co_await asio::this_coro::executor, server->Serve(), asio::detached);
    co_return Error{};
  }

  std::string address() const { return net::toString(addr); }
};

inline quic::Config ClientConfig() { return quic::test::testConfig(); }

inline quic::ClientTLSConfig clientTLS() {
  auto t = quic::test::clientTLS();
  t.serverName = "localhost";  // the test certificate's name
  return t;
}

// Dialling s over UDP with the test certificate and the tests' QUIC settings.
inline core::DialOptions dialOptions(const TunnelServer& s) {
  core::DialOptions d;
  d.serverAddr = s.address();
  d.protocol = "udp";
  d.tlsConfig = clientTLS();
  d.quicConfig = ClientConfig();
  d.transport = &processClientTransport();
  return d;
}

inline core::ClientOptions clientOptions(std::string auth, std::uint64_t send, std::uint64_t recv) {
  core::ClientOptions o;
  o.auth = std::move(auth);
  o.sendBPS = send;
  o.recvBPS = recv;
  return o;
}

inline Task<Result<std::shared_ptr<core::Client>>> connect(const TunnelServer& s, std::string auth,
                                                           std::uint64_t send = 1000000, std::uint64_t recv = 2000000) {
  co_return co_await core::Client::NewClient(dialOptions(s), clientOptions(std::move(auth), send, recv));
}

}  // namespace coretest
