// Runs coroutines on a small multi-threaded io_context for tests, with a
// bound on how long a test may wait for one.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp_conn.h"
#include "run_task.h"

namespace testing_support {

class IORunner {
 public:
  explicit IORunner(int threads = 2);
  ~IORunner();
  IORunner(const IORunner&) = delete;
  IORunner& operator=(const IORunner&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs the task to completion; fails the test (and throws) when it takes
  // longer than the limit.
  template <class T>
  T run(base::Task<T> task, std::chrono::seconds limit = taskLimit) {
    return awaitTask(executor(), std::move(task), limit);
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A connected pair of loopback TCP connections.
std::pair<std::shared_ptr<net::TCPConn>, std::shared_ptr<net::TCPConn>> tcpPair(IORunner& io);

}  // namespace testing_support
