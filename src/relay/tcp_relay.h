// A fixed-destination TCP port forwarder: every accepted connection is
// carried through the tunnel to one remote address.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "net/addr.h"

namespace relay {

// Called from many connections at once.
using ConnFunc = std::function<void(const net::Endpoint& client)>;
using ErrorFunc = std::function<void(const net::Endpoint& client, const base::Error& err)>;

class TCPRelay : public std::enable_shared_from_this<TCPRelay> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  std::string Remote;        // handed unchanged to DialTCP
  base::Duration Timeout{};  // idle limit of each connection; zero: none
  relay::ConnFunc ConnFunc;
  relay::ErrorFunc ErrorFunc;

  // Returns only with the listen error or the first accept error; the
  // connections already accepted carry on.
  base::Task<base::Error> ListenAndServe();
  // Cancels the connections it serves and waits for their end. It blocks:
  // not from the thread they run on.
  void stop() { connections_.stop(); }

 private:
  base::TaskGroup connections_;
};

// Resolves listenAddr now; a resolution error is returned unchanged.
base::Task<base::Result<std::shared_ptr<TCPRelay>>> NewTCPRelay(std::shared_ptr<core::TunnelClient> client,
                                                                std::string listenAddr, std::string remote,
                                                                base::Duration timeout, ConnFunc connFunc,
                                                                ErrorFunc errorFunc);

}  // namespace relay
