#include "cmd/orderly_end.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "conns/faketcp/rule_registry.h"
#include "logging/logger.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VELMORIC_LEAK_CHECK 1
#endif

namespace cmd {

namespace asio = boost::asio;

namespace {
constexpr auto stepsLimit = std::chrono::seconds(10);

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The exit of a stop skips the leak check that a sanitizer build runs at a
// normal exit; this is that check, and like it a leak ends the process with
// the sanitizer's report and its exit status.
void checkLeaks() {
#ifdef VELMORIC_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}
}  // namespace

struct OrderlyEnd::State {
  std::string name;
  mutable std::mutex mu;
  std::vector<std::pair<Stage, std::function<void()>>> steps;
  std::atomic<bool> stopping{false};
  std::atomic<bool> hurried{false};  // a second signal came: it ends the process

  // On a thread of its own: the signal thread must stay free to hear a
  // second signal.
  void stop(int sig) {
    processLogger().info("Received signal, shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    std::vector<std::pair<Stage, std::function<void()>>> todo;
    {
      std::lock_guard lk(mu);
      todo.swap(steps);
    }
    // A step that hangs must not keep the rules in place: they go after a
    // bounded wait whatever the steps did.
    auto finished = std::make_shared<std::promise<void>>();
    auto stepsDone = finished->get_future();
    std::thread([todo = std::move(todo), finished]() mutable {
      for (Stage stage : {Stage::accepting, Stage::tunnel, Stage::sessions, Stage::carriers}) {
        for (auto& [s, step] : todo) {
          if (s == stage) step();
        }
      }
      finished->set_value();
    }).detach();
    if (stepsDone.wait_for(stepsLimit) != std::future_status::ready) {
      processLogger().error("Shutdown steps did not finish in time");
    }
    faketcp::removeAppendedRules();
    // The second signal's thread waits for the same deletions and ends the
    // process by that signal, as the user asked: an exit here would race it.
    if (hurried) waitForever();
    processLogger().info(name + " shutdown");
    std::fflush(nullptr);
    // Not a return from main: the front-ends' serve loops are never
    // cancelled (see the client runner), so the I/O contexts never run dry
    // and tearing the pool down would wait for them and then destroy live
    // coroutine frames; the update check may still run on its own thread,
    // using the resolver and logger that static destruction would free; and
    // a step that overran the limit may still be running. Everything that
    // talks to the outside is closed and the log is flushed by now.
    checkLeaks();
    std::_Exit(0);
  }
};

namespace {

void watch(std::shared_ptr<OrderlyEnd::State> state, std::promise<void>& installed) {
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  installed.set_value();
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (state->stopping.exchange(true)) {
      // Asked again: the user does not want to wait for the stop. The rules
      // still go (each command bounded, run from this thread), since nothing
      // would delete them after the process.
      state->hurried = true;
      faketcp::removeAppendedRules();
      std::fflush(nullptr);
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      return;
    }
    std::thread([state, sig] { state->stop(sig); }).detach();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  io.run();
}

}  // namespace

OrderlyEnd::OrderlyEnd(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  processLogger().setBeforeFatalExit(&faketcp::removeAppendedRules);
  // The signal set is installed before the constructor returns: a signal
  // that comes after it never takes the default action.
  std::promise<void> installed;
  auto done = installed.get_future();
  std::thread([state = state_, &installed] { watch(state, installed); }).detach();
  done.wait();
}

void OrderlyEnd::add(Stage stage, std::function<void()> step) {
  std::lock_guard lk(state_->mu);
  if (state_->stopping) return;
  state_->steps.emplace_back(stage, std::move(step));
}

bool OrderlyEnd::stopping() const { return state_->stopping; }

void OrderlyEnd::waitIfStopping() const {
  if (!state_->stopping) return;
  waitForever();
}

}  // namespace cmd
