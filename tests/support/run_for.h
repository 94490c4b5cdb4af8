// Runs a test's coroutine on a single-threaded io_context within a bound.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "base/task.h"

namespace testing_support {

// Runs body() (returning base::Task<void>) on ioc until it finishes or limit
// passes; returns whether it finished. An exception from body is rethrown.
template <class F>
bool runFor(boost::asio::io_context& ioc, F& body, std::chrono::seconds limit) {
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> base::Task<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(limit);
  return done;
}

}  // namespace testing_support
