/*
 * Runs the SOCKS5 entry point. Each accepted connection becomes a task in the server's group: it
 * negotiates the one configured method, checks the username and password if that method needs
 * them, reads one request and dispatches it. CONNECT is routed by the router, then dialed through
 * the tunnel or the transport and piped to the client. UDP ASSOCIATE goes to handleUDP unless it
 * is disabled, and any other command is refused. When a timeout is set, one deadline covers the
 * whole handshake, and each outcome goes to the event callbacks.
 */
#include "frontends/socks5/server.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/data_plane.h"
#include "frontends/listen.h"
#include "frontends/route.h"
#include "frontends/socks5/udp_associate.h"
#include "net/host_port.h"
#include "net/tcp_conn.h"

namespace socks5 {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {
// Message texts for the server's Errc codes, looked up by errorOf.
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
  // A client that does not offer the configured Method gets the no-acceptable reply. The write
  // error is ignored because negotiation fails anyway.
  if (std::find(methods->begin(), methods->end(), s.Method) == methods->end()) {
    const auto refusal = encodeMethodReply(methodNoAcceptable);
    co_await writeAll(conn, refusal);
    co_return Error::New("no acceptable authentication method");
  }
  const auto chosen = encodeMethodReply(s.Method);
  if (auto err = co_await writeAll(conn, chosen); err.failed()) co_return err;
  // With no authentication, negotiation ends at the method reply; otherwise the username/password
  // exchange follows.
  if (s.Method == methodNoAuth) co_return Error{};

  auto creds = co_await readUserPass(conn);
  if (!creds) co_return creds.error();
  if (!s.AuthFunc(creds->user, creds->password)) {
    const auto failure = encodeUserPassReply(userPassFailure);
    if (auto err = co_await writeAll(conn, failure); err.failed()) co_return err;
    co_return errBadCredentials();
  }
  const auto success = encodeUserPassReply(userPassSuccess);
  co_return co_await writeAll(conn, success);
}

net::Endpoint endpointOf(const net::IPAddr& a, std::uint16_t port) { return {net::withZone(a.ip, a.zone), port}; }

// Where a CONNECT goes, or why it does not.
Task<Result<std::shared_ptr<net::Conn>>> dial(const Server& s, const RequestAddress& ra, const acl::Verdict& v) {
  // A refused verdict yields its error. Proxy dials the request text through the tunnel, and any
  // other action dials v.addr with the requested port, so such a verdict must carry an address.
  if (v.refused()) co_return v.err;
  if (v.action == acl::Action::proxy) co_return co_await s.VeClient->dialTCP(ra.text);
  co_return co_await s.Transport->dialTCP(endpointOf(*v.addr, ra.port));
}

Task<void> handleTCP(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn, const Request& req) {
  const net::Endpoint client = conn->remoteAddr();
  const RequestAddress asked = parseRequestAddress(req.dst);
  auto host = net::requestHost(asked.host);
  // A host that requestHost rejects gets a general-failure reply before any routing.
  if (!host) {
    co_await sendReply(*conn, repServerFailure);
    s->Events.tcpError(client, asked.text, host.error());
    co_return;
  }
  const RequestAddress ra = requestAddress(std::move(*host), asked.port);
  const acl::Verdict v = co_await s->Router.route(ra.host, ra.port, acl::Protocol::tcp);
  s->Events.tcpRequest(client, ra.text, v.action, v.arg);

  auto remote = co_await dial(*s, ra, v);
  if (!remote) {
    // A refusal for an unknown action is reported as a server failure; every other refusal or dial
    // error is reported as host unreachable.
    co_await sendReply(*conn, v.refusal == acl::Refusal::unknownAction ? repServerFailure : repHostUnreachable);
    s->Events.tcpError(client, ra.text, remote.error());
    co_return;
  }
  co_await sendReply(*conn, repSuccess);
  Error err = co_await core::PipePairWithTimeout(conn, *remote, s->TCPTimeout);
  // The pipe's error decides how both sides are closed, and the same error is reported once to
  // tcpError.
  core::endPair(*conn, **remote, err);
  s->Events.tcpError(client, ra.text, err);
}

Task<void> handle(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn, const Request& req) {
  if (req.cmd == cmdConnect) {
    co_await handleTCP(s, conn, req);
  } else if (req.cmd == cmdUDPAssociate && !s->DisableUDP) {
    co_await handleUDP(s, conn, req.dst);
  } else {
    co_await sendReply(*conn, repCommandNotSupported);
  }
}

Task<void> serveConn(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn) {
  // With a zero timeout no deadline is set. Otherwise a failed setDeadline skips the handshake,
  // and the deadline covers negotiation and reading the request.
  if (s->TCPTimeout == base::Duration::zero() || conn->setDeadline(base::Clock::now() + s->TCPTimeout).ok()) {
    if ((co_await negotiate(*s, *conn)).ok()) {
      auto req = co_await readRequest(*conn);
      if (req) co_await handle(s, conn, *req);
    }
  }
  // Reached on every path, so the connection is closed even after a failed handshake.
  conn->close();
}

}  // namespace

Task<Error> sendReply(net::Writer& conn, std::uint8_t rep) {
  const Address zero;
  const auto reply = encodeReply(rep, zero);
  co_return co_await writeAll(conn, reply);
}

Task<Error> Server::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  std::function<void(std::shared_ptr<net::TCPConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, c), [c] { c->close(); });
  };
  co_return co_await frontends::serveTCP(TCPAddr, std::move(onConn));
}

Task<Result<std::shared_ptr<Server>>> NewServer(ServerOptions options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto s = std::make_shared<Server>();
  s->VeClient = std::move(options.client);
  s->Transport = options.transport;
  // Supplying an auth callback makes username/password the only accepted method.
  s->Method = options.authFunc ? methodUserPass : methodNoAuth;
  s->AuthFunc = std::move(options.authFunc);
  s->TCPAddr = *addr;
  s->TCPTimeout = options.tcpTimeout;
  s->Router = frontends::clientRouter(std::move(options.aclEngine), options.transport, errorOf(Errc::blocked));
  s->DisableUDP = options.disableUDP;
  s->Events = std::move(options.events);
  co_return s;
}

}  // namespace socks5
