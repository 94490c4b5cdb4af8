#include "base/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/serialised.h"

extern char** environ;

namespace base {

namespace asio = boost::asio;

// Types that coroutine frames hold: not file-local, which the compiler
// would warn about.
namespace program_detail {

// A descriptor closed on scope exit unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct OutputPipe {
  OwnedFd read, write;
};

}  // namespace program_detail

namespace {

using program_detail::OutputPipe;
using program_detail::OwnedFd;

constexpr auto programUseTuple = asio::as_tuple(asio::use_awaitable);

Result<OutputPipe> makeOutputPipe() {
  int p[2];
  // Close-on-exec so that programs started concurrently from other threads
  // do not inherit the other end and keep it open.
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno);
  return OutputPipe{OwnedFd(p[0]), OwnedFd(p[1])};
}

// posix_spawn objects with RAII.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// argv for posix_spawn, pointing into path and args; an argument with a zero
// byte cannot be passed as it is, and a shortened one must not be passed
// instead.
Result<std::vector<char*>> argvOf(std::string& path, std::vector<std::string>& args) {
  if (hasNul(path)) return Error::FromErrno(EINVAL).wrap("exec " + path);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) {
    if (hasNul(a)) return Error::FromErrno(EINVAL).wrap("exec " + path);
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// outFd and errFd become the child's standard output and error; -1 sends it
// to the null device. A program run with a time limit leads a process group
// of its own, so that what it starts is killed with it.
Result<pid_t> spawnProgram(const std::string& path, const std::vector<char*>& argv, int outFd, int errFd,
                           bool ownGroup) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors of ours that lack close-on-exec must not leak into it.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Error::FromErrno(rc).wrap("exec " + path);
  return pid;
}

// The child and everything in its process group; the child is not reaped
// yet, so its pid still names it.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the child to end; with WNOHANG, 0 means it still runs.
pid_t reap(pid_t pid, int& status, int options) {
  pid_t r;
  do r = ::waitpid(pid, &status, options);
  while (r < 0 && errno == EINTR);
  return r;
}

ProgramResult resultOf(int status, std::string output) {
  ProgramResult r;
  r.output = std::move(output);
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  return r;
}

Error timedOut(const std::string& path, Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return timeout().wrap(fmt::format("{} killed after {} ms", path, ms));
}

Task<std::string> readAll(asio::posix::stream_descriptor& d, bool keep) {
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), programUseTuple);
    if (keep) out.append(buf.data(), n);
    if (ec) break;  // end of file, or the pipe failed: either way nothing more comes
  }
  co_return out;
}

// Waits for the child to exit through a process descriptor, which becomes
// readable then; falls back to a helper thread where the kernel has none.
Task<Result<int>> waitExit(pid_t pid) {
  int pidfd = openPidfd(pid);
  if (pidfd < 0) co_return co_await detail::waitExitOnThread(pid);
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, pidfd);
  auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read, programUseTuple);
  if (ec) co_return Error::FromCode(ec);
  int status = 0;
  if (reap(pid, status, 0) < 0) co_return Error::FromErrno(errno);
  co_return status;
}

// Kills the child once limit has passed; a cancelled wait kills nothing, and
// neither does one that fired as the child was reaped (its pid may name
// another process by now).
Task<void> killAfter(pid_t pid, Duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await t.async_wait(programUseTuple);
  siginfo_t info{};
  if (!ec && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) killGroup(pid);
}

}  // namespace

namespace detail {

// Starts the waiting thread of waitExitOnThread.
struct WaitOnThread {
  pid_t pid;
  asio::any_io_executor ex;
  template <class Handler>
  void operator()(Handler handler) const {
    // waitpid blocks, so it gets a thread of its own; the work guard keeps
    // the caller's executor running until the result is posted back.
    std::thread([pid = pid, h = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
      int status = 0;
      pid_t r;
      do r = ::waitpid(pid, &status, 0);
      while (r < 0 && errno == EINTR);
      int err = r < 0 ? errno : 0;
      auto hex = asio::get_associated_executor(h, work.get_executor());
      // The guard goes with the result: released on the caller's side,
      // never from this thread after the caller may have finished.
      asio::post(hex, [h = std::move(h), err, status, work = std::move(work)]() mutable {
        work.reset();
        std::move(h)(err, status);
      });
    }).detach();
  }
};

Task<Result<int>> waitExitOnThread(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  auto [err, status] =
      co_await asio::async_initiate<decltype(programUseTuple), void(int, int)>(WaitOnThread{pid, ex}, programUseTuple);
  if (err != 0) co_return Error::FromErrno(err);
  co_return status;
}

}  // namespace detail

Task<Result<ProgramResult>> runProgram(std::string path, std::vector<std::string> args, Duration limit) {
  auto argv = argvOf(path, args);
  if (!argv) co_return argv.error();

  auto out = makeOutputPipe();
  if (!out) co_return out.error();
  auto err = makeOutputPipe();
  if (!err) co_return err.error();

  const bool limited = limit != noLimit;
  auto pid = spawnProgram(path, *argv, out->write.fd, err->write.fd, limited);
  if (!pid) co_return pid.error();
  // Only the child keeps the write ends, so reads end when it (and whatever
  // it left running with them) is done.
  ::close(out->write.release());
  ::close(err->write.release());

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor outD(ex, out->read.release());
  asio::posix::stream_descriptor errD(ex, err->read.release());
  using namespace asio::experimental::awaitable_operators;
  if (!limited) {
    auto [output, ignored, status] = co_await serialised(readAll(outD, true) && readAll(errD, false) && waitExit(*pid));
    if (!status) co_return status.error().wrap("wait " + path);
    co_return resultOf(*status, std::move(output));
  }
  // The time limit kills the program, which ends the reads and the wait; the
  // reads are cancelled as well, in case something outside its group still
  // holds the pipes.
  auto ran =
      co_await serialised((readAll(outD, true) && readAll(errD, false) && waitExit(*pid)) || killAfter(*pid, limit));
  if (ran.index() == 1) {
    co_await waitExit(*pid);
    co_return timedOut(path, limit);
  }
  auto& [output, ignored, status] = std::get<0>(ran);
  if (!status) co_return status.error().wrap("wait " + path);
  co_return resultOf(*status, std::move(output));
}

Result<ProgramResult> runProgramBlocking(const std::string& path, const std::vector<std::string>& args,
                                         Duration limit) {
  std::string p = path;
  std::vector<std::string> a = args;
  auto argv = argvOf(p, a);
  if (!argv) return argv.error();
  auto pid = spawnProgram(p, *argv, -1, -1, true);
  if (!pid) return pid.error();

  const auto deadline = Clock::now() + limit;
  OwnedFd pidfd(openPidfd(*pid));
  for (;;) {
    int status = 0;
    const pid_t r = reap(*pid, status, WNOHANG);
    if (r < 0) return Error::FromErrno(errno).wrap("wait " + path);
    if (r > 0) return resultOf(status, {});
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) break;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (pidfd.fd >= 0) {
      pollfd pfd{pidfd.fd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min(ms, 1000LL)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10LL)));
    }
  }
  killGroup(*pid);
  int status = 0;
  reap(*pid, status, 0);
  return timedOut(path, limit);
}

}  // namespace base
