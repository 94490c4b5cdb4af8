// The transparent-proxy entry point for TCP: the packet filter diverts
// connections for any destination to this listener without rewriting them,
// so each accepted socket's own local address is where the application
// wanted to go. One for this host itself, on any port, is closed unheard.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "frontends/tproxy/carry.h"
#include "frontends/tproxy/own_address.h"
#include "net/addr.h"

namespace tproxy {

class TCPTProxy : public std::enable_shared_from_this<TCPTProxy> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  base::Duration Timeout{};  // idle limit of each connection; zero: none
  tproxy::Events Events;

  // Returns only with the listener's creation error (a refused transparent
  // option included) or the first accept error that is not temporary; after
  // a temporary one (out of descriptors or memory) it waits and accepts
  // again. The connections already accepted carry on.
  base::Task<base::Error> listenAndServe();
  // Cancels the connections it serves and waits for their end. It blocks:
  // not from the thread they run on.
  void stop() { connections_.stop(); }

 private:
  base::TaskGroup connections_;
  HostAddresses hostAddresses_;
};

// Resolves listenAddr now; a resolution error is returned unchanged.
base::Task<base::Result<std::shared_ptr<TCPTProxy>>> NewTCPTProxy(ListenOptions options);

}  // namespace tproxy
