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
  self->ConnFunc(client);
  auto remote = co_await self->VeClient->DialTCP(self->Remote);
  if (!remote) {
    self->ErrorFunc(client, remote.error());
    conn->close();
    co_return;
  }
  Error err = co_await utils::PipePairWithTimeout(conn, *remote, self->Timeout);
  self->ErrorFunc(client, err);
  utils::endPair(*conn, **remote, err);
}

}  // namespace

Task<Error> TCPRelay::ListenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  std::function<void(std::shared_ptr<net::TcpConn>)> onConn = [ex, self = shared_from_this()](auto c) {
    // The connection's reads take no cancellation: closing it ends them.
    self->connections_.spawn(ex, serveConn(self, c), [c] { c->close(); });
  };
  co_return co_await frontend::serveTCP(ListenAddr, std::move(onConn));
}

Task<Result<std::shared_ptr<TCPRelay>>> NewTCPRelay(std::shared_ptr<core::TunnelClient> client, std::string listenAddr,
                                                    std::string remote, base::Duration timeout, ConnFunc connFunc,
                                                    ErrorFunc errorFunc) {
  auto addr = co_await frontend::ResolveListenAddr(std::move(listenAddr));
  if (!addr) co_return addr.error();
  auto r = std::make_shared<TCPRelay>();
  r->VeClient = std::move(client);
  r->ListenAddr = *addr;
  r->Remote = std::move(remote);
  r->Timeout = timeout;
  r->ConnFunc = std::move(connFunc);
  r->ErrorFunc = std::move(errorFunc);
  co_return r;
}

}  // namespace relay
