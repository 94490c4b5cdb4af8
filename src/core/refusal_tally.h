// Connections refused at one of the server's caps, reported at most once an
// interval: a flood of handshakes at a full cap must not become a flood of
// reports (log records). The first refusal after a quiet interval is
// reported at once; the ones that follow within the interval are held and
// reported together, with how many they were, when it is over, so that a
// burst's last refusals do not wait for a next one that may never come.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/task.h"
#include "net/addr.h"

namespace core {

class RefusalTally : public std::enable_shared_from_this<RefusalTally> {
 public:
  // last: the address of the last refusal reported; count: how many since
  // the previous report. Called on the thread of refused(), of the timer or
  // of close().
  using Report = std::function<void(const net::Endpoint& last, std::uint64_t count)>;

  RefusalTally(base::Duration interval, Report report) : interval_(interval), report_(std::move(report)) {}

  // One refusal, of a connection from addr (any thread). What is held is
  // reported from a timer on ex.
  void refused(const boost::asio::any_io_executor& ex, const net::Endpoint& addr);
  // Reports what is held at once; nothing is reported after it. For a server
  // that stops, whose timers may never fire.
  void close();

 private:
  void intervalOver();

  const base::Duration interval_;
  const Report report_;
  std::mutex mu_;
  std::optional<base::TimePoint> lastReport_;
  std::uint64_t held_ = 0;
  net::Endpoint lastHeld_;
  bool timerSet_ = false;
  bool closed_ = false;
};

}  // namespace core
