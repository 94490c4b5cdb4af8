// What the transparent entry points do once they know where a diverted
// connection was going: dial that destination through the tunnel and pipe
// the two together.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "base/task.h"
#include "core/tunnel.h"
#include "net/addr.h"
#include "net/tcp_conn.h"

namespace tproxy {

// Called from many connections or flows at once.
using ConnFunc = std::function<void(const net::Endpoint& src, const net::Endpoint& dst)>;
using ErrorFunc = std::function<void(const net::Endpoint& src, const net::Endpoint& dst, const base::Error& err)>;

// Reports the connection to connFunc, then its dial error or the end of its
// piping to errorFunc; closes both sides when done. The caller keeps client
// and the callbacks alive until it returns.
base::Task<void> carryTCP(core::TunnelClient& client, std::shared_ptr<net::TcpConn> conn, net::Endpoint src,
                          net::Endpoint dst, base::Duration timeout, const ConnFunc& connFunc,
                          const ErrorFunc& errorFunc);

}  // namespace tproxy
