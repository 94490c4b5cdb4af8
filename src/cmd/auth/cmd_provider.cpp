#include "cmd/auth/cmd_provider.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "base/serialised.h"
#include "cmd/auth/detail.h"

extern char** environ;

namespace auth {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

Error errnoError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// A descriptor closed on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  // Close-on-exec so that programs started concurrently from other threads
  // do not inherit the other end and keep it open.
  if (::pipe2(p, O_CLOEXEC) != 0) return errnoError(errno);
  return Pipe{Fd(p[0]), Fd(p[1])};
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

Task<std::string> readAll(asio::posix::stream_descriptor& d, bool keep) {
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), useTuple);
    if (keep) out.append(buf.data(), n);
    if (ec) break;  // end of file, or the pipe failed: either way nothing more comes
  }
  co_return out;
}

// Waits for the child to exit through a process descriptor, which becomes
// readable then; falls back to a helper thread where the kernel has none.
Task<Result<int>> waitExit(pid_t pid) {
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif
  if (pidfd < 0) co_return co_await detail::waitExitOnThread(pid);
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, pidfd);
  auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read, useTuple);
  if (ec) co_return Error::FromCode(ec);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) co_return errnoError(errno);
  co_return status;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Result<pid_t> spawn(const std::string& path, const std::vector<char*>& argv, int outFd, int errFd) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&s.actions, errFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors of ours that lack close-on-exec must not leak into it.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return errnoError(rc).wrap("exec " + path);
  return pid;
}

}  // namespace

namespace detail {

Task<Result<int>> waitExitOnThread(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  auto [err, status] = co_await asio::async_initiate<decltype(useTuple), void(int, int)>(
      [pid, ex](auto handler) {
        // waitpid blocks, so it gets a thread of its own; the work guard keeps
        // the caller's executor running until the result is posted back.
        std::thread([pid, h = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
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
      },
      useTuple);
  if (err != 0) co_return errnoError(err);
  co_return status;
}

}  // namespace detail

Task<Result<ProgramResult>> runProgram(std::string path, std::vector<std::string> args) {
  if (hasNul(path)) co_return errnoError(EINVAL).wrap("exec " + path);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) {
    // The kernel takes C strings: an argument with a zero byte cannot be
    // passed as it is, and a shortened one must not be passed instead.
    if (hasNul(a)) co_return errnoError(EINVAL).wrap("exec " + path);
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  auto out = makePipe();
  if (!out) co_return out.error();
  auto err = makePipe();
  if (!err) co_return err.error();

  auto pid = spawn(path, argv, out->write.fd, err->write.fd);
  if (!pid) co_return pid.error();
  // Only the child keeps the write ends, so reads end when it (and whatever
  // it left running with them) is done.
  ::close(out->write.release());
  ::close(err->write.release());

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor outD(ex, out->read.release());
  asio::posix::stream_descriptor errD(ex, err->read.release());
  using namespace asio::experimental::awaitable_operators;
  auto [output, ignored, status] =
      co_await base::serialised(readAll(outD, true) && readAll(errD, false) && waitExit(*pid));
  if (!status) co_return status.error().wrap("wait " + path);
  ProgramResult r;
  r.output = std::move(output);
  if (WIFEXITED(*status)) r.exitStatus = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) r.termSignal = WTERMSIG(*status);
  co_return r;
}

Task<Verdict> CmdAuthProvider::auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload,
                                    std::uint64_t send, std::uint64_t recv) const {
  std::vector<std::string> args{net::toString(addr), std::string(payload.begin(), payload.end()), std::to_string(send),
                                std::to_string(recv)};
  auto r = co_await runProgram(cmd_, std::move(args));
  if (!r)
    co_return Verdict{false, std::string(internalErrorMsg),
                      Failure{"Failed to execute auth command", r.error(), std::nullopt}};
  co_return Verdict{r->exitStatus == 0, trimSpace(r->output), std::nullopt};
}

}  // namespace auth
