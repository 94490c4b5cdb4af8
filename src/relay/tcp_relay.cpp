/*
 * Forwards each TCP connection accepted on ListenAddr through the tunnel client to the single
 * Remote address. ListenAndServe hands each accepted connection to serveConn inside the
 * connections_ group. serveConn dials Remote and then pipes bytes both ways until an error or the
 * idle timeout, and finally ends both sides.
 */
#include "relay/tcp_relay.h"

#include <boost/asio/this_coro.hpp>

#include "frontend/listen.h"
#include "net/tcp_conn.h"
#include "utils/pipe.h"

namespace relay {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

Task<void> serveConn(std::shared_ptr<TCPRelay> self, std::shared_ptr<net::TcpConn> conn) {
  const net::Endpoint client = conn->remoteAddr();
  self->Events.conn(client);
  auto remote = co_await self->VeClient->DialTCP(self->Remote);
  if (!remote) {
    self->Events.error(client, remote.error());
    conn->close();
    co_return;
  }
  // This runs until either side ends or no data moves for Timeout. Its result is reported and then
  // passed to endPair, which ends both connections.
  Error err = co_await utils::PipePairWithTimeout(conn, *remote, self->Timeout);
  self->Events.error(client, err);
  utils::endPair(*conn, **remote, err);
}

}  // namespace

Task<Error> TCPRelay::ListenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  // Each spawned task holds the relay through self, so the relay outlives the caller's handle
  // while connections remain.
  std::function<void(std::shared_ptr<net::TcpConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, c), [c] { c->close(); });
  };
  co_return co_await frontend::serveTCP(ListenAddr, std::move(onConn));
}

Task<Result<std::shared_ptr<TCPRelay>>> NewTCPRelay(Options options) {
  auto addr = co_await frontend::ResolveListenAddr(std::move(options.listenAddr));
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
