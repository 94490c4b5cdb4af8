// One reconnection of the tunnel client, shared by every request that finds
// the connection ended while it runs: they all wait for its one outcome
// instead of each trying again in turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/task.h"

namespace core {

class Reconnection {
 public:
  explicit Reconnection(const boost::asio::any_io_executor& ex);
  ~Reconnection();
  Reconnection(const Reconnection&) = delete;
  Reconnection& operator=(const Reconnection&) = delete;

  // Completes with the outcome once there is one (at once if there is). A
  // waiter that is cancelled gets operation_aborted; the attempt goes on
  // for the others.
  base::Task<base::Error> outcome();
  // Answers every waiter, present and future; only the first outcome
  // counts. Any thread.
  void finish(base::Error outcome);

 private:
  struct Signal;
  std::mutex mu_;
  bool finished_ = false;
  base::Error outcome_;
  std::unique_ptr<Signal> done_;
};

}  // namespace core
