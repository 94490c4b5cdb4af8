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

// What a relay reports; both members are required.
struct Events {
  ConnFunc conn;    // a connection or session starts, before the tunnel is dialled
  ErrorFunc error;  // once when it ends or fails
};

struct Options {
  std::shared_ptr<core::TunnelClient> client;
  std::string listenAddr;
  std::string remote;        // every connection's or datagram's destination, handed unchanged to the tunnel
  base::Duration timeout{};  // idle limit; the UDP relay turns zero into its default
  Events events;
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
