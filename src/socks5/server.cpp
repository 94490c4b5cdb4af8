/*
 * Runs a SOCKS5 server in which each accepted TCP connection gets its own detached coroutine. That
 * coroutine negotiates authentication and reads one request. It serves CONNECT by dialing directly
 * or through the tunnel, as the access-control verdict says, and hands UDP ASSOCIATE to handleUDP.
 * Callbacks on the Server report each request and how it ended. The coroutines share the Server
 * through a shared_ptr, which keeps it alive while any connection runs.
 */
#include "socks5/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "frontend/listen.h"
#include "net/tcp_conn.h"
#include "socks5/udp_associate.h"
#include "utils/pipe.h"

namespace socks5 {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::commandNotSupported, "unsupported command"},
    {Errc::badCredentials, "invalid username or password"},
    {Errc::blocked, "blocked in ACL"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

namespace {

// Messages are built into named locals before the co_await: g++ 12
// destroys temporaries inside a co_await expression twice.
Task<Error> writeAll(net::Writer& w, std::span<const std::uint8_t> bytes) {
  auto r = co_await w.write(bytes);
  co_return r.err;
}

Task<Error> negotiate(const Server& s, net::Conn& conn) {
  auto methods = co_await readMethods(conn);
  if (!methods) co_return methods.error();
  // The server supports exactly one method, Method, so the client's list only has to contain it.
  // If it does not, the client is answered 0xFF and negotiation fails.
  if (std::find(methods->begin(), methods->end(), s.Method) == methods->end()) {
    const auto refusal = encodeMethodReply(methodNoAcceptable);
    co_await writeAll(conn, refusal);
    co_return Error::New("no acceptable authentication method");
  }
  const auto chosen = encodeMethodReply(s.Method);
  if (auto err = co_await writeAll(conn, chosen); err.failed()) co_return err;
  if (s.Method == methodNoAuth) co_return Error{};

  auto creds = co_await readUserPass(conn);
  if (!creds) co_return creds.error();
  if (!s.AuthFunc(creds->user, creds->password)) {
    const auto failure = encodeUserPassReply(userPassFailure);
    // The failure status is sent before the error is returned, so the client learns why it is
    // dropped.
    if (auto err = co_await writeAll(conn, failure); err.failed()) co_return err;
    co_return errBadCredentials();
  }
  const auto success = encodeUserPassReply(userPassSuccess);
  co_return co_await writeAll(conn, success);
}

net::Endpoint endpointOf(const net::IPAddr& a, std::uint16_t port) { return {net::withZone(a.ip, a.zone), port}; }

// Where a CONNECT goes, or why it does not.
Task<Result<std::shared_ptr<net::Conn>>> dial(const Server& s, const RequestAddress& ra, const acl::MatchResult& m) {
  switch (m.action) {
    case acl::Action::direct:
      // A direct verdict needs the engine's resolved address. A resolver error or a missing
      // address fails the dial, even though the verdict itself stood.
      if (m.err.failed()) co_return m.err;
      if (!m.addr) co_return transport::errNoAddress();
      co_return co_await s.Transport->DialTCP(endpointOf(*m.addr, ra.port));
    case acl::Action::proxy:
      // The tunnel gets the original host:port text, so a name is passed on unresolved.
      co_return co_await s.VeClient->DialTCP(ra.text);
    case acl::Action::block:
      co_return errorOf(Errc::blocked);
    case acl::Action::hijack: {
      // Hijack resolves the rule's argument with the transport's resolve preference and keeps the
      // requested port. For example, a request for example.com:443 dials the argument's address on
      // port 443.
      auto ip = co_await transport::resolveIPAddrWithPreference(m.arg, s.Transport->resolvePreference);
      if (!ip) co_return ip.error();
      co_return co_await s.Transport->DialTCP(endpointOf(*ip, ra.port));
    }
  }
  co_return Error::Format("unknown action {}", static_cast<int>(m.action));
}

bool knownAction(acl::Action a) {
  return a == acl::Action::direct || a == acl::Action::proxy || a == acl::Action::block || a == acl::Action::hijack;
}

Task<void> handleTCP(std::shared_ptr<Server> s, std::shared_ptr<net::TcpConn> conn, const Request& req) {
  const net::Endpoint client = conn->remoteAddr();
  const RequestAddress ra = parseRequestAddress(req.dst);
  acl::MatchResult m;  // without an engine: proxy, nothing resolved
  if (s->ACLEngine) m = co_await s->ACLEngine->ResolveAndMatch(ra.host, ra.port, false);
  s->TCPRequestFunc(client, ra.text, m.action, m.arg);

  auto remote = co_await dial(*s, ra, m);
  if (!remote) {
    // A known action that fails to connect answers 0x04. Only an action outside the four, which
    // dial rejects, answers 0x01.
    co_await sendReply(*conn, knownAction(m.action) ? repHostUnreachable : repServerFailure);
    s->TCPErrorFunc(client, ra.text, remote.error());
    co_return;
  }
  co_await sendReply(*conn, repSuccess);
  Error err = co_await utils::PipePairWithTimeout(conn, *remote, s->TCPTimeout);
  utils::endPair(*conn, **remote, err);
  // TCPErrorFunc gets the pipe's result after both sides are ended, whether the pipe failed or
  // not.
  s->TCPErrorFunc(client, ra.text, err);
}

Task<void> handle(std::shared_ptr<Server> s, std::shared_ptr<net::TcpConn> conn, const Request& req) {
  // BIND, and UDP ASSOCIATE while DisableUDP is set, both fall through to the
  // command-not-supported reply.
  if (req.cmd == cmdConnect) {
    co_await handleTCP(s, conn, req);
  } else if (req.cmd == cmdUDPAssociate && !s->DisableUDP) {
    co_await handleUDP(s, conn);
  } else {
    co_await sendReply(*conn, repCommandNotSupported);
  }
}

Task<void> serveConn(std::shared_ptr<Server> s, std::shared_ptr<net::TcpConn> conn) {
  // A nonzero TCPTimeout becomes an absolute deadline before negotiation, so a client that stalls
  // in the handshake is cut off. If the deadline cannot be set, the connection is closed without a
  // reply.
  if (s->TCPTimeout == base::Duration::zero() || conn->setDeadline(base::Clock::now() + s->TCPTimeout).ok()) {
    if ((co_await negotiate(*s, *conn)).ok()) {
      auto req = co_await readRequest(*conn);
      if (req) co_await handle(s, conn, *req);
    }
  }
  // Every path ends here, so the client connection is closed after any failure and after handle
  // returns.
  conn->close();
}

}  // namespace

Task<Error> sendReply(net::Writer& conn, std::uint8_t rep) {
  // Replies carry a default Address as BND.ADDR and BND.PORT: ATYP 0x01, four zero bytes and port
  // zero.
  const Address zero;
  const auto reply = encodeReply(rep, zero);
  co_return co_await writeAll(conn, reply);
}

Task<Error> Server::ListenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  std::function<void(std::shared_ptr<net::TcpConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    asio::co_spawn(ex, serveConn(self, std::move(c)), asio::detached);
  };
  co_return co_await frontend::serveTCP(TCPAddr, std::move(onConn));
}

Task<Result<std::shared_ptr<Server>>> NewServer(std::shared_ptr<core::TunnelClient> client,
                                                const transport::ClientTransport* transport, std::string listenAddr,
                                                AuthCallback authFunc, base::Duration tcpTimeout,
                                                std::shared_ptr<const acl::Engine> engine, bool disableUDP,
                                                TCPRequestCallback tcpRequestFunc, TCPErrorCallback tcpErrorFunc,
                                                UDPAssociateCallback udpAssociateFunc, UDPErrorCallback udpErrorFunc) {
  auto addr = co_await frontend::ResolveListenAddr(std::move(listenAddr));
  if (!addr) co_return addr.error();
  auto s = std::make_shared<Server>();
  s->VeClient = std::move(client);
  s->Transport = transport;
  // A non-empty AuthFunc selects username/password; without one, clients must offer no-auth.
  s->Method = authFunc ? methodUserPass : methodNoAuth;
  s->AuthFunc = std::move(authFunc);
  s->TCPAddr = *addr;
  s->TCPTimeout = tcpTimeout;
  s->ACLEngine = std::move(engine);
  s->DisableUDP = disableUDP;
  s->TCPRequestFunc = std::move(tcpRequestFunc);
  s->TCPErrorFunc = std::move(tcpErrorFunc);
  s->UDPAssociateFunc = std::move(udpAssociateFunc);
  s->UDPErrorFunc = std::move(udpErrorFunc);
  co_return s;
}

}  // namespace socks5
