// What the transparent entry points do once they know where a diverted
// connection was going: dial that destination through the tunnel and pipe
// the two together.
#pragma once

#include <memory>

#include "base/result.h"
#include "base/task.h"
#include "core/tunnel.h"
#include "frontends/options.h"
#include "net/addr.h"
#include "net/tcp_conn.h"

namespace tproxy {

using Events = frontends::Events<net::Endpoint, net::Endpoint>;  // the source and the original destination
using ConnFunc = Events::ConnFunc;
using ErrorFunc = Events::ErrorFunc;
using ListenOptions = frontends::ListenOptions<Events>;

// Reports the connection to events.conn, then its dial error or the end of
// its piping to events.error; closes both sides when done. The caller keeps
// client and events alive until it returns.
base::Task<void> carryTCP(core::TunnelClient& client, std::shared_ptr<net::TCPConn> conn, net::Endpoint src,
                          net::Endpoint dst, base::Duration timeout, const Events& events);

}  // namespace tproxy
