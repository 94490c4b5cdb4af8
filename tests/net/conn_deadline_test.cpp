// Deadlines and close of the socket wrappers, TCP and UDP alike: what a
// read or write returns when its deadline has passed before it starts or
// while it waits, when a deadline is cleared again, and when the wrapper is
// closed under it. The test thread sets the deadlines, so every move also
// crosses threads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <memory>
#include <string>

#include "io_runner.h"
#include "net/errors.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace {

namespace asio = boost::asio;
using base::Error;
using base::Task;
using namespace std::chrono_literals;

// One wrapper under test and a peer that can send it one message.
struct Subject {
  std::shared_ptr<void> keep;  // both ends
  std::function<Task<Error>()> read, write;
  std::function<void()> feed;
  std::function<void(base::TimePoint)> setDeadline, setReadDeadline, setWriteDeadline;
  std::function<void()> close;
};

template <class C>
void bindDeadlines(Subject& s, const std::shared_ptr<C>& c) {
  s.setDeadline = [c](base::TimePoint t) { c->setDeadline(t); };
  s.setReadDeadline = [c](base::TimePoint t) { c->setReadDeadline(t); };
  s.setWriteDeadline = [c](base::TimePoint t) { c->setWriteDeadline(t); };
  s.close = [c] { c->close(); };
}

Subject tcpSubject(testing_support::IORunner& io) {
  auto [a, b] = testing_support::tcpPair(io);
  Subject s;
  s.keep = std::make_shared<std::pair<decltype(a), decltype(b)>>(a, b);
  s.read = [a]() -> Task<Error> {
    std::uint8_t buf[16];
    co_return (co_await a->read(buf)).err;
  };
  s.write = [a]() -> Task<Error> {
    const std::uint8_t byte = 1;
    co_return (co_await a->write({&byte, 1})).err;
  };
  s.feed = [&io, b] {
    const std::uint8_t byte = 7;
    EXPECT_FALSE(io.run(b->write({&byte, 1})).err.failed());
  };
  bindDeadlines(s, a);
  return s;
}

Subject udpSubjectOf(testing_support::IORunner& io, bool outsideReactor) {
  const net::Endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto a = *net::listenUDP(io.executor(), loopback);
  auto b = *net::listenUDP(io.executor(), loopback);
  if (outsideReactor) {
    auto left = asio::co_spawn(
        a->serial().executor(), [a]() -> Task<bool> { co_return a->leaveReactor(); }, asio::use_future);
    EXPECT_TRUE(left.get());
  }
  Subject s;
  s.keep = std::make_shared<std::pair<decltype(a), decltype(b)>>(a, b);
  const net::Endpoint to = b->localAddr(), from = a->localAddr();
  s.read = [a]() -> Task<Error> {
    std::uint8_t buf[16];
    co_return (co_await a->readFrom(buf)).err;
  };
  s.write = [a, to]() -> Task<Error> {
    const std::uint8_t byte = 1;
    co_return (co_await a->writeTo({&byte, 1}, to)).err;
  };
  s.feed = [&io, b, from] {
    const std::uint8_t byte = 7;
    EXPECT_FALSE(io.run(b->writeTo({&byte, 1}, from)).err.failed());
  };
  bindDeadlines(s, a);
  return s;
}

Subject udpSubject(testing_support::IORunner& io) { return udpSubjectOf(io, false); }
// The QUIC reader's socket: out of the reactor, watched only while waited for.
Subject udpOutsideSubject(testing_support::IORunner& io) { return udpSubjectOf(io, true); }

const char* kindOf(Subject (*make)(testing_support::IORunner&)) {
  if (make == tcpSubject) return "tcp";
  return make == udpSubject ? "udp" : "udp outside the reactor";
}

TEST(ConnDeadlines, ReadsAndWritesEndAsTheirDeadlinesSay) {
  const auto past = [] { return base::Clock::now() - 1s; };
  const auto soon = [] { return base::Clock::now() + 50ms; };
  struct Case {
    const char* name;
    std::function<void(Subject&)> prepare;
    bool write;
    std::string want;  // "" when the operation succeeds
  };
  const std::string timeout = base::timeout().text(), closed = net::errClosed().text();
  const Case cases[] = {
      {"read deadline passed before the read", [&](Subject& s) { s.setReadDeadline(past()); }, false, timeout},
      {"both deadlines passed, read", [&](Subject& s) { s.setDeadline(past()); }, false, timeout},
      {"both deadlines passed, write", [&](Subject& s) { s.setDeadline(past()); }, true, timeout},
      {"write deadline passed before the write", [&](Subject& s) { s.setWriteDeadline(past()); }, true, timeout},
      {"only the write deadline passed, read",
       [&](Subject& s) {
         s.setWriteDeadline(past());
         s.feed();
       },
       false, ""},
      {"only the read deadline passed, write", [&](Subject& s) { s.setReadDeadline(past()); }, true, ""},
      {"read deadline passes while the read waits", [&](Subject& s) { s.setReadDeadline(soon()); }, false, timeout},
      {"passed deadline cleared again",
       [&](Subject& s) {
         s.setDeadline(past());
         s.setReadDeadline(base::noDeadline);
         s.feed();
       },
       false, ""},
      {"closed before the read", [&](Subject& s) { s.close(); }, false, closed},
      {"closed before the write", [&](Subject& s) { s.close(); }, true, closed},
  };
  for (auto make : {tcpSubject, udpSubject, udpOutsideSubject}) {
    for (const auto& c : cases) {
      testing_support::IORunner io;
      Subject s = make(io);
      c.prepare(s);
      Error err = io.run(c.write ? s.write() : s.read(), 20s);
      EXPECT_EQ(err.text(), c.want) << kindOf(make) << ": " << c.name;
    }
  }
}

// A close from another thread ends a read that is already waiting, with the
// closed error rather than the socket's own cancellation.
TEST(ConnDeadlines, CloseEndsAWaitingRead) {
  for (auto make : {tcpSubject, udpSubject, udpOutsideSubject}) {
    testing_support::IORunner io;
    Subject s = make(io);
    auto pending = asio::co_spawn(io.executor(), s.read(), asio::use_future);
    s.close();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get().text(), net::errClosed().text()) << kindOf(make);
  }
}

}  // namespace
