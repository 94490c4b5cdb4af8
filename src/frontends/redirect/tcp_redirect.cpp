#include "frontends/redirect/tcp_redirect.h"

#include <boost/asio/this_coro.hpp>

#include "frontends/listen.h"
#include "frontends/redirect/orig_dst.h"
#include "frontends/tproxy/carry.h"
#include "frontends/tproxy/own_address.h"
#include "frontends/tproxy/transparent.h"
#include "net/tcp_conn.h"

namespace redirect {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

Task<void> serveConn(std::shared_ptr<TCPRedirect> self, std::shared_ptr<net::TCPConn> conn,
                     tproxy::HostAddresses& host) {
  auto found = getDestAddr(*conn);
  // Without a redirect the kernel reports the listener itself (or nothing).
  // That, and any other port of this host, loopback included, would only
  // loop back here through the tunnel.
  if (!found || host.contains(found->address())) {
    conn->close();
    co_return;
  }
  const net::Endpoint src = tproxy::unmapped(conn->remoteAddr());
  const net::Endpoint dst = tproxy::unmapped(*found);
  co_await tproxy::carryTCP(*self->VeClient, std::move(conn), src, dst, self->Timeout, self->Events);
}

}  // namespace

Task<Error> TCPRedirect::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  std::function<void(std::shared_ptr<net::TCPConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, c, self->hostAddresses_), [c] { c->close(); });
  };
  co_return co_await frontends::serveTCP(ListenAddr, std::move(onConn));
}

Task<Result<std::shared_ptr<TCPRedirect>>> NewTCPRedirect(ListenOptions options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto r = std::make_shared<TCPRedirect>();
  r->VeClient = std::move(options.client);
  r->ListenAddr = *addr;
  r->Timeout = options.timeout;
  r->Events = std::move(options.events);
  co_return r;
}

}  // namespace redirect
