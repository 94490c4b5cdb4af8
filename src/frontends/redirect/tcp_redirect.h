// The entry point for TCP connections that the packet filter redirected
// (NAT) to a local port: the kernel's connection tracking tells where each
// one was going. One for this host itself, on any port, is closed unheard.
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

namespace redirect {

// Called from many connections at once.
using ConnFunc = tproxy::ConnFunc;
using ErrorFunc = tproxy::ErrorFunc;
using Events = tproxy::Events;
using ListenOptions = tproxy::ListenOptions;

class TCPRedirect : public std::enable_shared_from_this<TCPRedirect> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  base::Duration Timeout{};  // idle limit of each connection; zero: none
  redirect::Events Events;

  // Returns only with the listen error or the first accept error; the
  // connections already accepted carry on.
  base::Task<base::Error> listenAndServe();
  // Cancels the connections it serves and waits for their end. It blocks:
  // not from the thread they run on.
  void stop() { connections_.stop(); }

 private:
  base::TaskGroup connections_;
  tproxy::HostAddresses hostAddresses_;
};

// Resolves listenAddr now; a resolution error is returned unchanged.
base::Task<base::Result<std::shared_ptr<TCPRedirect>>> NewTCPRedirect(ListenOptions options);

}  // namespace redirect
