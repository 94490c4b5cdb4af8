// A fixed-destination TCP port forwarder: every accepted connection is
// carried through the tunnel to one remote address.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "frontends/options.h"
#include "net/addr.h"

namespace relay {

using Events = frontends::Events<net::Endpoint>;  // the client
using ConnFunc = Events::ConnFunc;
using ErrorFunc = Events::ErrorFunc;

struct Options : frontends::ListenOptions<Events> {
  std::string remote;  // every connection's or datagram's destination, handed unchanged to the tunnel
};

class TCPRelay : public std::enable_shared_from_this<TCPRelay> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  std::string Remote;        // handed unchanged to dialTCP
  base::Duration Timeout{};  // idle limit of each connection; zero: none
  relay::Events Events;

  // Returns only with the listen error or the first accept error; the
  // connections already accepted carry on.
  base::Task<base::Error> listenAndServe();
  // Cancels the connections it serves and waits for their end. It blocks:
  // not from the thread they run on.
  void stop() { connections_.stop(); }

 private:
  base::TaskGroup connections_;
};

// Resolves the listen address now; a resolution error is returned unchanged.
base::Task<base::Result<std::shared_ptr<TCPRelay>>> NewTCPRelay(Options options);

}  // namespace relay
