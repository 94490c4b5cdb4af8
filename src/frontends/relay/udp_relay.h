// A fixed-destination UDP port forwarder: each sender gets a tunnel UDP
// session of its own, which ends after a quiet period in both directions or
// when the tunnel ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "frontends/relay/tcp_relay.h"
#include "net/addr.h"

namespace relay {

enum class Errc { sessionInactive };
const base::Error& errorOf(Errc code) noexcept;
// The end of a session that carried nothing for its time-out; callers
// compare against this very value.
inline const base::Error& errSessionInactive() noexcept { return errorOf(Errc::sessionInactive); }

inline constexpr base::Duration defaultUDPTimeout = std::chrono::seconds(60);

// One live session of a sender.
struct ConnEntry {
  std::shared_ptr<core::UDPConn> VeConn;
  // Steady-clock ticks; moved on by traffic in either direction.
  std::atomic<base::Duration::rep> Deadline{0};

  void extend(base::Duration timeout) { Deadline.store((base::Clock::now() + timeout).time_since_epoch().count()); }
  base::TimePoint deadline() const { return base::TimePoint(base::Duration(Deadline.load())); }
};

class UDPRelay : public std::enable_shared_from_this<UDPRelay> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  net::Endpoint ListenAddr;
  std::string Remote;  // destination of every datagram, handed unchanged to WriteTo
  base::Duration Timeout = defaultUDPTimeout;
  // conn: a datagram from a sender without a session; error: a session
  // could not be opened, expired, or was ended by the tunnel.
  relay::Events Events;

  // Returns only with the bind error or the first receive error; sessions
  // still alive then run until they end.
  base::Task<base::Error> listenAndServe();
  // Cancels the sessions it serves and waits for their end. It blocks: not
  // from the thread they run on.
  void stop() { sessions_.stop(); }

 private:
  base::TaskGroup sessions_;
};

// Resolves the listen address now; a zero timeout becomes defaultUDPTimeout.
base::Task<base::Result<std::shared_ptr<UDPRelay>>> NewUDPRelay(Options options);

}  // namespace relay
