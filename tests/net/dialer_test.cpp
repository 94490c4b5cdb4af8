/*
 * Checks the control hook of Dialer. The hook is called with the network name, the target address
 * text and the socket's descriptor before the connect. The first test also checks that the dial
 * leaves from the dialer's localAddr. Any error the hook returns ends the dial with an error equal
 * to it.
 */
#include "net/dialer.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "net/tcp_conn.h"

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using base::Task;
using namespace std::chrono_literals;

class DialerTest : public testing::Test {
 protected:
  template <class F>
  void run(F body) {
    // Drives the coroutine that body returns on ioc, with a ten-second bound.
    testing_support::runTask(ioc, body(), std::chrono::seconds(10));
  }

  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which the tests read back from local_endpoint.
  asio::ip::tcp::acceptor acceptor{ioc, {make_address("127.0.0.1"), 0}};
};

TEST_F(DialerTest, HookSeesTheSocketBeforeItConnectsFromTheLocalAddress) {
  Dialer dialer;
  dialer.timeout = 5s;
  dialer.localAddr = make_address("127.0.0.2");
  std::string seen;
  dialer.control = [&](std::string_view network, std::string_view address, int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername succeeds only on a connected socket, so this records whether the connect had
    // already run when the hook was called.
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    seen = std::string(network) + " " + std::string(address) + (connected ? " connected" : " unconnected");
    return base::Error{};
  };
  run([&]() -> Task<void> {
    auto conn = co_await dialer.dial(acceptor.local_endpoint());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    if (!ec) {
      // The accepted peer's address shows that the dial left from localAddr rather than from the
      // default source.
      EXPECT_EQ(peer.remote_endpoint().address(), make_address("127.0.0.2"));
    }
    if (conn) (*conn)->close();
  });
  // The hook gets "tcp4" for an IPv4 target and the address as host:port text.
  EXPECT_EQ(seen, "tcp4 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + " unconnected");
}

TEST_F(DialerTest, HookErrorFailsTheDial) {
  const base::Error refused = base::Error::New("not on this socket");
  Dialer dialer;
  dialer.control = [&](std::string_view, std::string_view, int) { return refused; };
  run([&]() -> Task<void> {
    auto conn = co_await dialer.dial(acceptor.local_endpoint());
    EXPECT_FALSE(conn.ok());
    if (!conn) {
      // The dial's error must equal the one the hook returned.
      EXPECT_EQ(conn.error(), refused);
    }
  });
}

}  // namespace
}  // namespace net
