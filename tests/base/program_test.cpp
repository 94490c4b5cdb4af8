#include "base/program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether a process has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(stat >> pidText >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

// The task run to its end on io, with whatever else io has to do meanwhile.
template <class T>
T runToEnd(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  while (!out && io.run_one_for(60s) > 0) {
  }
  io.restart();
  if (!out) throw std::runtime_error("the task did not end");
  return std::move(*out);
}

bool becomesTrue(const std::function<bool()>& pred) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A program that starts another one, notes its pid and waits for ever (in
// seconds, long past any test's limit).
std::vector<std::string> hangingProgram(const std::string& pidFile) {
  return {"-c", "sleep 600 & echo $! > '" + pidFile + "'; sleep 600"};
}

pid_t pidIn(const std::string& file) {
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

// Both runners, the one for event loops and the one for a thread that may
// block, give the same results.
struct Runner {
  const char* name;
  bool onEventLoop;  // only this one collects standard output and error
  std::function<Result<ProgramResult>(asio::io_context&, std::string, std::vector<std::string>, Duration)> run;
};

const Runner runners[] = {
    {"on an event loop", true,
     [](asio::io_context& io, std::string path, std::vector<std::string> args, Duration limit) {
       return runToEnd(io, runProgram(std::move(path), std::move(args), limit));
     }},
    {"blocking", false,
     [](asio::io_context&, std::string path, std::vector<std::string> args, Duration limit) {
       return runProgramBlocking(path, args, limit);
     }},
};

TEST(RunProgram, AProgramWithinItsLimitEndsAsItWould) {
  for (const auto& r : runners) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    auto got = r.run(io, "sh", {"-c", "echo out; echo err >&2; exit 3"}, 30s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->exitStatus, 3);
    EXPECT_EQ(got->termSignal, 0);
    EXPECT_EQ(got->output, r.onEventLoop ? "out\n" : "");
    EXPECT_EQ(got->errors, r.onEventLoop ? "err\n" : "");
  }
}

// Killed at its limit together with what it started, reported as a time-out;
// meanwhile the event loop it runs on goes on serving others.
TEST(RunProgram, AProgramPastItsLimitIsKilledWithWhatItStarted) {
  testing_support::TempDir dir;
  for (const auto& r : runners) {
    SCOPED_TRACE(r.name);
    const auto pidFile = dir.file(std::string(r.name) + ".pid");
    asio::io_context io;
    int ticks = 0;
    asio::steady_timer tick(io);
    std::function<void()> again = [&] {
      tick.expires_after(20ms);
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        ++ticks;
        again();
      });
    };
    again();
    const auto start = Clock::now();
    auto got = r.run(io, "sh", hangingProgram(pidFile), 500ms);
    tick.cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(isTimeout(got.error())) << got.error().text();
    EXPECT_NE(got.error().text().find("sh killed after 500 ms"), std::string::npos) << got.error().text();
    EXPECT_LT(Clock::now() - start, 30s);
    const pid_t started = pidIn(pidFile);
    ASSERT_GT(started, 0);
    EXPECT_TRUE(becomesTrue([&] { return ended(started); })) << "what the program started still runs";
    if (r.onEventLoop) {
      EXPECT_GT(ticks, 5) << "the event loop stood still";
    }
  }
}

// The program's exit ends the run, with its status and output, even when
// what it left running still holds its output; that is killed with it.
TEST(RunProgram, AProgramThatLeavesAChildBehindEndsWithItsOwnStatus) {
  testing_support::TempDir dir;
  for (const auto& r : runners) {
    SCOPED_TRACE(r.name);
    const auto pidFile = dir.file(std::string(r.name) + ".pid");
    asio::io_context io;
    const auto start = Clock::now();
    auto got = r.run(io, "sh", {"-c", "sleep 600 & echo $! > '" + pidFile + "'; echo done; exit 4"}, 20s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->exitStatus, 4);
    EXPECT_EQ(got->output, r.onEventLoop ? "done\n" : "");
    EXPECT_LT(Clock::now() - start, 15s) << "the run waited for the child it left";
    const pid_t started = pidIn(pidFile);
    ASSERT_GT(started, 0);
    EXPECT_TRUE(becomesTrue([&] { return ended(started); })) << "what the program left running still runs";
  }
}

// A run that its caller gives up on (a server stopping while an
// authentication program runs) kills the program and what it started and
// reaps the program before it ends.
TEST(RunProgram, ACancelledRunKillsAndReapsTheProgram) {
  testing_support::TempDir dir;
  const auto pidFile = dir.file("cancelled.pid");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Result<ProgramResult>> got;
  asio::co_spawn(
      io, runProgram("sh", {"-c", "sleep 600 & echo $! > '" + pidFile + "'; echo $$ >> '" + pidFile + "'; sleep 600"}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<ProgramResult> r) {
        if (e) std::rethrow_exception(e);
        got = std::move(r);
      }));
  pid_t child = -1, program = -1;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && program <= 0;) {
    io.run_for(20ms);
    std::ifstream in(pidFile);
    in >> child >> program;
  }
  ASSERT_GT(program, 0) << "the program did not start";
  cancel.emit(asio::cancellation_type::terminal);
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && !got;) io.run_for(20ms);
  ASSERT_TRUE(got) << "the cancelled run did not end";
  EXPECT_FALSE(*got);
  // Reaped: no zombie is left either.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(program))) << "the program was not reaped";
  EXPECT_TRUE(becomesTrue([&] { return ended(child); })) << "what the program started still runs";
}

TEST(RunProgram, ProgramsThatCannotStartAreErrors) {
  for (const auto& r : runners) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    EXPECT_FALSE(r.run(io, "velmoric-no-such-program", {}, 5s));
    EXPECT_FALSE(r.run(io, "sh", {std::string("-c\0x", 4)}, 5s));
  }
}

// The program is left unreaped for the caller, who may still kill its group.
TEST(WaitExitOnThread, ReturnsOnceTheProgramHasExitedLeavingItToReap) {
  pid_t pid;
  const char* argv[] = {"sh", "-c", "exit 7", nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  asio::io_context io;
  auto err = runToEnd(io, detail::waitExitOnThread(pid));
  ASSERT_FALSE(err.failed()) << err.text();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, WNOHANG), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

}  // namespace
}  // namespace base
