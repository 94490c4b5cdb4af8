// The shapes the relays and the transparent-proxy and redirect listeners
// share: the events they report and the options they are made from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "core/tunnel.h"

namespace frontends {

// What an entry point reports about each connection or flow, which Ends...
// name (the client, or the source and the original destination). Both
// members are required; they are called from many connections at once.
template <class... Ends>
struct Events {
  using ConnFunc = std::function<void(const Ends&...)>;
  using ErrorFunc = std::function<void(const Ends&..., const base::Error&)>;

  ConnFunc conn;    // a connection or flow starts, before the tunnel is dialled
  ErrorFunc error;  // once when it ends or fails
};

template <class EventsT>
struct ListenOptions {
  std::shared_ptr<core::TunnelClient> client;
  std::string listenAddr;
  base::Duration timeout{};  // idle limit; an entry point for UDP turns zero into its default
  EventsT events;
};

}  // namespace frontends
