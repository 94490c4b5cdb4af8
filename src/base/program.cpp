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
// to the null device. The program leads a process group of its own, so that
// what it starts is killed with it.
Result<pid_t> spawnProgram(const std::string& path, const std::vector<char*>& argv, int outFd, int errFd) {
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
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Error::FromErrno(rc).wrap("exec " + path);
  return pid;
}

// The child and everything in its process group. Only while the child is
// not reaped (running, or a zombie) does its pid still name it and its group.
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

ProgramResult resultOf(int status, std::string output, std::string errors) {
  ProgramResult r;
  r.output = std::move(output);
  r.errors = std::move(errors);
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  return r;
}

Error timedOut(const std::string& path, Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return timeout().wrap(fmt::format("{} killed after {} ms", path, ms));
}

// Whether the child has exited (or cannot be waited for); it is left
// unreaped.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

// Reads d until its end, or until the run has stopped its reads, keeping
// what it read in out when given.
Task<void> readOutput(asio::posix::stream_descriptor& d, std::string* out, const bool& stopped) {
  // A cancelled run ends its reads itself, once it has killed the program.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<char> buf(4096);
  while (!stopped) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), programUseTuple);
    if (out) out->append(buf.data(), n);
    if (ec) break;  // end of file, stopped, or the pipe failed: either way nothing more comes
  }
}

// What the pipe holds now, at most what a pipe can hold, without waiting:
// all that the program wrote before it exited.
void drainOutput(asio::posix::stream_descriptor& d, std::string& out) {
  constexpr std::size_t pipeMax = 1 << 20;
  boost::system::error_code ec;
  d.non_blocking(true, ec);
  std::vector<char> buf(4096);
  for (std::size_t taken = 0; !ec && taken < pipeMax;) {
    const std::size_t n = d.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    taken += n;
  }
}

// Returns once the child has exited, leaving it unreaped so that its pid,
// and the group it leads, still name what it started. Through its process
// descriptor, which becomes readable then; through a helper thread where
// the kernel has none.
Task<Error> exitOf(pid_t pid, asio::posix::stream_descriptor& pidfd, bool cancellable) {
  if (!pidfd.is_open()) co_return co_await detail::waitExitOnThread(pid);
  constexpr auto readable = asio::posix::descriptor_base::wait_read;
  auto [ec] = cancellable ? co_await pidfd.async_wait(readable, programUseTuple)
                          : co_await pidfd.async_wait(
                                readable, asio::bind_cancellation_slot(asio::cancellation_slot(), programUseTuple));
  if (ec) co_return Error::FromCode(ec);
  co_return Error();
}

// Kills the child's group at the limit, or as soon as the wait ends before
// it: the child's exit ends it (what it left running goes too), and so does
// a cancelled run. True when the limit passed.
Task<bool> killAtLimit(pid_t pid, Duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (limit == noLimit) {
    t.expires_at(asio::steady_timer::time_point::max());
  } else {
    t.expires_after(limit);
  }
  auto [ec] = co_await t.async_wait(programUseTuple);
  killGroup(pid);
  co_return !ec;
}

}  // namespace

namespace program_detail {

// How a run ended.
struct LeaderEnd {
  int status = 0;  // wait status
  bool timedOut = false;
  bool cancelled = false;
  Error err;  // the child could not be waited for
};

// The reads of one run, which its watch ends.
struct RunOutput {
  asio::posix::stream_descriptor out, err;
  bool stopped = false;

  void stop() {
    stopped = true;
    boost::system::error_code ec;
    out.cancel(ec);
    err.cancel(ec);
  }
};

}  // namespace program_detail

namespace {

using program_detail::LeaderEnd;
using program_detail::RunOutput;

// Waits for the child to exit, or kills it with its group at the limit or
// when the run is cancelled; then kills what it left running, reaps it and
// stops the reads of its output. Whatever ends it, nothing the run started
// is left running or unreaped.
Task<LeaderEnd> watchChild(pid_t pid, Duration limit, asio::posix::stream_descriptor& pidfd, RunOutput& output) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  LeaderEnd end;
  auto ran = co_await serialised(exitOf(pid, pidfd, true) || killAtLimit(pid, limit));
  end.timedOut = ran.index() == 1 && std::get<1>(ran);
  end.cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (ran.index() == 0 && !end.cancelled) end.err = std::get<0>(ran);
  // The group is killed by now; the child has exited or dies.
  if (!hasExited(pid)) {
    if (Error err = co_await exitOf(pid, pidfd, false); err.failed() && !end.err.failed()) end.err = err;
  }
  if (reap(pid, end.status, 0) < 0 && !end.err.failed()) end.err = Error::FromErrno(errno);
  output.stop();
  co_return end;
}

}  // namespace

namespace detail {

// Starts the waiting thread of waitExitOnThread.
struct WaitOnThread {
  pid_t pid;
  asio::any_io_executor ex;
  template <class Handler>
  void operator()(Handler handler) const {
    // waitid blocks, so it gets a thread of its own; the work guard keeps
    // the caller's executor running until the result is posted back.
    std::thread([pid = pid, h = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
      siginfo_t info{};
      int r;
      do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      while (r < 0 && errno == EINTR);
      int err = r < 0 ? errno : 0;
      auto hex = asio::get_associated_executor(h, work.get_executor());
      // The guard goes with the result: released on the caller's side,
      // never from this thread after the caller may have finished.
      asio::post(hex, [h = std::move(h), err, work = std::move(work)]() mutable {
        work.reset();
        std::move(h)(err);
      });
    }).detach();
  }
};

Task<Error> waitExitOnThread(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  auto [err] =
      co_await asio::async_initiate<decltype(programUseTuple), void(int)>(WaitOnThread{pid, ex}, programUseTuple);
  if (err != 0) co_return Error::FromErrno(err);
  co_return Error();
}

}  // namespace detail

Task<Result<ProgramResult>> runProgram(std::string path, std::vector<std::string> args, Duration limit) {
  // Once the program runs, this run must kill and reap it whatever happens,
  // a cancellation included: no wait of its own throws.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return Error::FromCode(asio::error::operation_aborted).wrap("exec " + path);
  }
  auto argv = argvOf(path, args);
  if (!argv) co_return argv.error();

  auto out = makeOutputPipe();
  if (!out) co_return out.error();
  auto err = makeOutputPipe();
  if (!err) co_return err.error();

  auto pid = spawnProgram(path, *argv, out->write.fd, err->write.fd);
  if (!pid) co_return pid.error();
  // Only the child keeps the write ends, so reads end when it (and whatever
  // it left running with them) is done.
  ::close(out->write.release());
  ::close(err->write.release());

  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  RunOutput output{asio::posix::stream_descriptor(ex, out->read.release()),
                   asio::posix::stream_descriptor(ex, err->read.release())};
  asio::posix::stream_descriptor pidfd(ex);
  if (int fd = openPidfd(*pid); fd >= 0) pidfd.assign(fd);
  std::string kept, keptErrors;
  using namespace asio::experimental::awaitable_operators;
  // The child's exit ends the run: the watch then stops the reads, in case
  // something outside its group still holds the pipes, and what the child
  // wrote is taken from them.
  auto end = co_await serialised(
      (readOutput(output.out, &kept, output.stopped) && readOutput(output.err, &keptErrors, output.stopped)) &&
      watchChild(*pid, limit, pidfd, output));
  drainOutput(output.out, kept);
  drainOutput(output.err, keptErrors);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  if (end.cancelled) co_return Error::FromCode(asio::error::operation_aborted).wrap("wait " + path);
  if (end.timedOut) co_return timedOut(path, limit);
  if (end.err.failed()) co_return end.err.wrap("wait " + path);
  co_return resultOf(end.status, std::move(kept), std::move(keptErrors));
}

Result<ProgramResult> runProgramBlocking(const std::string& path, const std::vector<std::string>& args,
                                         Duration limit) {
  std::string p = path;
  std::vector<std::string> a = args;
  auto argv = argvOf(p, a);
  if (!argv) return argv.error();
  auto pid = spawnProgram(p, *argv, -1, -1);
  if (!pid) return pid.error();

  const auto deadline = Clock::now() + limit;
  OwnedFd pidfd(openPidfd(*pid));
  bool exited = false;
  for (;;) {
    if (hasExited(*pid)) {
      exited = true;
      break;
    }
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
  // Before the reap, while the pid still names the group: what the program
  // left running goes with it.
  killGroup(*pid);
  int status = 0;
  if (reap(*pid, status, 0) < 0) return Error::FromErrno(errno).wrap("wait " + path);
  if (!exited) return timedOut(path, limit);
  return resultOf(status, {}, {});
}

}  // namespace base
