#include "net/resolver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_text.h"
#include "temp_dir.h"

namespace {

TEST(SystemResolver, ResolvesOnItsPoolAndResumesTheCaller) {
  net::SystemResolver resolver(2);
  boost::asio::io_context io;
  std::vector<base::Result<std::vector<net::IPAddr>>> results;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    boost::asio::co_spawn(
        io,
        [&, host]() -> base::Task<void> {
          auto r = co_await resolver.lookupIPAddr(host);
          results.push_back(std::move(r));
        },
        boost::asio::detached);
  }
  io.run_for(std::chrono::seconds(60));
  // Names come from the hosts file: no query leaves the machine.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(r->front().ip.is_loopback()) << r->front().toString();
  }
}

// In a mount and a network namespace of the calling process's own, the
// system resolver's configuration names a DNS server on loopback that reads
// every query and answers none, so getaddrinfo waits for its full time-out
// (seconds). Only threads started afterwards live there.
bool silenceTheSystemsDNS(int timeout) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return false;
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount private");
  // The mount keeps the file's contents once the directory has gone.
  testing_support::TempDir dir;
  const std::string conf = dir.file("resolv.conf");
  testing_support::writeText(conf,
                             "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeout) + " attempts:1\n");
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return fail("bind resolv.conf");
  const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  lo.ifr_flags = IFF_UP;
  if (ctl < 0 || ::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return fail("loopback up");
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return fail("bind :53");
  return true;  // the socket stays open, unread, until the process ends
}

// 0 when a cancelled lookup hands its caller an error at once.
int cancelledLookupReturnsAtOnce(net::SystemResolver& resolver) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<base::Result<std::vector<net::IPAddr>>> result;
  boost::asio::co_spawn(
      io, [&]() -> base::Task<void> { result = co_await resolver.lookupIPAddr("never.answered.test"); },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  boost::asio::steady_timer soon(io, 200ms);
  soon.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  // getaddrinfo waits 30 s for its answer: a caller that waits with it takes
  // that long to return.
  io.run_for(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!result) {
    std::fprintf(stderr, "the cancelled lookup had not returned after %lld ms\n", static_cast<long long>(took.count()));
    return 1;
  }
  if (*result) {
    std::fprintf(stderr, "the cancelled lookup succeeded\n");
    return 1;
  }
  std::fprintf(stderr, "%s after %lld ms\n", result->error().text().c_str(), static_cast<long long>(took.count()));
  return 0;
}

TEST(SystemResolver, ACancelledLookupReturnsAtOnceThoughTheSystemStillWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  // In a child process, which ends without waiting for getaddrinfo (the
  // resolver's destructor would join its pool). The resolver's threads start
  // once the system's DNS is silenced.
  EXPECT_EXIT(
      {
        if (!silenceTheSystemsDNS(30)) std::_Exit(2);
        auto resolver = std::make_unique<net::SystemResolver>(1);
        const int status = cancelledLookupReturnsAtOnce(*resolver);
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "lookup never.answered.test: Operation canceled");
}

// 0 when, with both pool threads held by lookups the system never answers
// and many more lookups cancelled while they wait for a thread, a lookup of
// localhost gets its answer once a thread is free: the cancelled ones are
// never asked of the system.
int lookupAfterCancelledOnesIsPrompt(net::SystemResolver& resolver) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> cancels;
  for (int i = 0; i < 20; ++i) {
    cancels.push_back(std::make_unique<boost::asio::cancellation_signal>());
    boost::asio::co_spawn(
        io,
        [&resolver, i]() -> base::Task<void> {
          co_await resolver.lookupIPAddr("never" + std::to_string(i) + ".answered.test");
        },
        boost::asio::bind_cancellation_slot(cancels.back()->slot(), boost::asio::detached));
  }
  std::optional<base::Result<std::vector<net::IPAddr>>> local;
  boost::asio::steady_timer soon(io, 200ms);
  soon.async_wait([&](boost::system::error_code) {
    for (auto& c : cancels) c->emit(boost::asio::cancellation_type::terminal);
    boost::asio::co_spawn(
        io, [&]() -> base::Task<void> { local = co_await resolver.lookupIPAddr("localhost"); }, boost::asio::detached);
  });
  const auto start = std::chrono::steady_clock::now();
  // Each lookup the system is asked waits 3 s for its answer: localhost
  // waits for the two already running, and for 9 more rounds of 2 when the
  // cancelled ones run too.
  while (!local && std::chrono::steady_clock::now() - start < 60s) io.run_one_for(1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!local || !*local) {
    std::fprintf(stderr, "localhost: no answer after %lld ms\n", static_cast<long long>(took.count()));
    return 1;
  }
  std::fprintf(stderr, "localhost after %lld ms\n", static_cast<long long>(took.count()));
  return took < 15s ? 0 : 1;
}

TEST(SystemResolver, LookupsCancelledBeforeAThreadTookThemAreNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_EXIT(
      {
        if (!silenceTheSystemsDNS(3)) std::_Exit(2);
        auto resolver = std::make_unique<net::SystemResolver>(2);
        std::_Exit(lookupAfterCancelledOnesIsPrompt(*resolver));
      },
      ::testing::ExitedWithCode(0), "localhost after");
}

}  // namespace
