/*
 * Accepts TCP connections on the relay's listen address and, for each one, dials the fixed remote
 * through the tunnel and pipes bytes both ways until the pipe ends. Each connection runs as a task
 * in connections_, and that task's stop hook closes the client socket.
 */
#include "frontends/relay/tcp_relay.h"

#include <boost/asio/this_coro.hpp>

#include "core/data_plane.h"
#include "frontends/listen.h"
#include "net/tcp_conn.h"

namespace relay {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

Task<void> serveConn(std::shared_ptr<TCPRelay> self, std::shared_ptr<net::TCPConn> conn) {
  const net::Endpoint client = conn->remoteAddr();
  // The conn event fires before the dial, and each connection then gets exactly one error event:
  // for a failed dial or for the end of the pipe.
  self->Events.conn(client);
  auto remote = co_await self->VeClient->dialTCP(self->Remote);
  if (!remote) {
    self->Events.error(client, remote.error());
    // Without a tunnel connection, the client socket is simply closed.
    conn->close();
    co_return;
  }
  Error err = co_await core::PipePairWithTimeout(conn, *remote, self->Timeout);
  self->Events.error(client, err);
  // Both connections are ended together, after the error event.
  core::endPair(*conn, **remote, err);
}

}  // namespace

Task<Error> TCPRelay::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  std::function<void(std::shared_ptr<net::TCPConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, c), [c] { c->close(); });
  };
  co_return co_await frontends::serveTCP(ListenAddr, std::move(onConn));
}

// A zero timeout is kept as zero, which means no idle limit, unlike the UDP relay, which
// substitutes its default.
Task<Result<std::shared_ptr<TCPRelay>>> NewTCPRelay(Options options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto r = std::make_shared<TCPRelay>();
  r->VeClient = std::move(options.client);
  r->ListenAddr = *addr;
  r->Remote = std::move(options.remote);
  r->Timeout = options.timeout;
  r->Events = std::move(options.events);
  co_return r;
}

}  // namespace relay
