#include "frontends/tproxy/carry.h"

#include "core/data_plane.h"

namespace tproxy {

base::Task<void> carryTCP(core::TunnelClient& client, std::shared_ptr<net::TCPConn> conn, net::Endpoint src,
                          net::Endpoint dst, base::Duration timeout, const Events& events) {
  events.conn(src, dst);
  auto remote = co_await client.dialTCP(net::toString(dst));
  if (!remote) {
    events.error(src, dst, remote.error());
    conn->close();
    co_return;
  }
  base::Error err = co_await core::PipePairWithTimeout(conn, *remote, timeout);
  events.error(src, dst, err);
  // Closed normally only after a normal end both ways: a transfer that the
  // destination cut after the application had finished sending reaches the
  // application as a reset, not as a complete answer.
  core::endPair(*conn, **remote, err);
}

}  // namespace tproxy
