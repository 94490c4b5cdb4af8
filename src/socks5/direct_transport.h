// The client transport as the SOCKS5 server uses it, for direct and
// diverted connections and the direct UDP socket. The full client transport
// is being written elsewhere; this carries the members the server needs
// under the names the real one has, so moving to it is a matter of an alias.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/stream.h"
#include "net/udp_conn.h"
#include "transport/resolve_preference.h"

namespace socks5 {

// Direct connections and sockets of the client.
class DirectTransport {
 public:
  base::Duration dialTimeout = std::chrono::seconds(8);
  transport::ResolvePreference resolvePreference = transport::ResolvePreference::system;

  base::Task<base::Result<std::shared_ptr<net::Conn>>> DialTCP(net::Endpoint addr) const;
  // A UDP socket on the wildcard address with a system-chosen port.
  base::Task<base::Result<std::shared_ptr<net::UdpConn>>> ListenUDP() const;
};

}  // namespace socks5
