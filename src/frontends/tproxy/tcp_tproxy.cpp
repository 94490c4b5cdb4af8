/*
 * Serves TCP connections that the transparent listener accepts by handing each one to carryTCP
 * with its original source and destination. listenAndServe opens the listener and runs
 * net::acceptLoop. Each accepted socket becomes a TCPConn, spawned into connections_ with
 * serveConn and a cancel handler that closes it. NewTCPTProxy resolves the listen address before
 * building the proxy.
 */
#include "frontends/tproxy/tcp_tproxy.h"

#include <boost/asio/this_coro.hpp>

#include "frontends/listen.h"
#include "frontends/tproxy/carry.h"
#include "frontends/tproxy/own_address.h"
#include "frontends/tproxy/transparent.h"
#include "net/accept_backoff.h"
#include "net/tcp_conn.h"

namespace tproxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// host refers into self's hostAddresses_, which self keeps alive for as long as this coroutine
// runs.
Task<void> serveConn(std::shared_ptr<TCPTProxy> self, std::shared_ptr<net::TCPConn> conn, HostAddresses& host) {
  // Unmapping first lets the host check and the tunnel see plain IPv4 addresses.
  const net::Endpoint src = unmapped(conn->remoteAddr());
  const net::Endpoint dst = unmapped(conn->localAddr());
  // For this host itself, the listener included: carried, it would come back.
  if (host.contains(dst.address())) {
    conn->close();
    co_return;
  }
  co_await carryTCP(*self->VeClient, std::move(conn), src, dst, self->Timeout, self->Events);
}

}  // namespace

Task<Error> TCPTProxy::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = listenTransparentTCP(ex, ListenAddr);
  if (!listener) co_return listener.error();
  // shared_from_this requires the proxy to be owned by a shared_ptr, as NewTCPTProxy makes it.
  std::function<void(asio::ip::tcp::socket)> onConn = [ex, self = shared_from_this()](asio::ip::tcp::socket sock) {
    auto conn = net::TCPConn::make(std::move(sock));
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, conn, self->hostAddresses_), [conn] { conn->close(); });
  };
  Error err = co_await net::acceptLoop(*listener, std::move(onConn));
  // Connections already spawned into connections_ keep running after the listener closes.
  listener->close();
  co_return err;
}

Task<Result<std::shared_ptr<TCPTProxy>>> NewTCPTProxy(ListenOptions options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto t = std::make_shared<TCPTProxy>();
  t->VeClient = std::move(options.client);
  t->ListenAddr = *addr;
  t->Timeout = options.timeout;
  t->Events = std::move(options.events);
  co_return t;
}

}  // namespace tproxy
