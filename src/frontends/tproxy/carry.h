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

// What a transparent or redirect listener reports; both members are required.
struct Events {
  ConnFunc conn;    // a connection or flow starts, before the tunnel is dialled
  ErrorFunc error;  // once when it ends or fails
};

struct ListenOptions {
  std::shared_ptr<core::TunnelClient> client;
  std::string listenAddr;
  base::Duration timeout{};  // idle limit; the UDP listener turns zero into its default
  Events events;
};

// Reports the connection to events.conn, then its dial error or the end of
// its piping to events.error; closes both sides when done. The caller keeps
// client and events alive until it returns.
base::Task<void> carryTCP(core::TunnelClient& client, std::shared_ptr<net::TCPConn> conn, net::Endpoint src,
                          net::Endpoint dst, base::Duration timeout, const Events& events);

}  // namespace tproxy
