// The transparent-proxy entry point for UDP: the packet filter diverts
// datagrams for any destination to one local socket, and the kernel tells
// each datagram's original destination. Each flow answers the application
// from that destination's own address through a socket of its own, to which
// the kernel then delivers the flow's later datagrams; no table of flows is
// kept here. The server's session takes datagrams from anyone who writes to
// its port and says who sent each: an answer from another source reaches the
// application from that source, through a socket the flow keeps for it, or
// not at all. A datagram for this host itself is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "frontends/tproxy/own_address.h"
#include "frontends/tproxy/tcp_tproxy.h"
#include "net/addr.h"

namespace tproxy {

inline constexpr base::Duration defaultUDPTimeout = std::chrono::seconds(60);
// The sources other than its destination that one flow answers from; answers
// from more are dropped.
inline constexpr std::size_t maxOtherSources = 16;

class UDPTProxy : public std::enable_shared_from_this<UDPTProxy> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  base::Duration Timeout = defaultUDPTimeout;  // a flow quiet this long in both directions ends
  // conn: each datagram that reaches the listening socket; error: once per
  // flow end, and once per flow that could not be set up.
  tproxy::Events Events;

  // Returns only with the socket's creation error or a receive error;
  // flows still alive then run until they end. A datagram whose original
  // destination cannot be read is dropped and the socket keeps serving.
  base::Task<base::Error> listenAndServe();
  // Cancels the sessions it serves and waits for their end. It blocks: not
  // from the thread they run on.
  void stop() { sessions_.stop(); }

 private:
  base::TaskGroup sessions_;
  HostAddresses hostAddresses_;
};

// Resolves listenAddr now; a zero timeout becomes defaultUDPTimeout.
base::Task<base::Result<std::shared_ptr<UDPTProxy>>> NewUDPTProxy(ListenOptions options);

}  // namespace tproxy
