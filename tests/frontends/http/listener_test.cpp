// The proxy's listeners, plain and TLS: what they do when the address is
// busy, when the process runs out of descriptors, and with clients that
// never finish their request head.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "frontends/http/server.h"
#include "full_descriptor_table.h"
#include "http_fixture.h"

namespace http_test {
namespace {

using namespace std::chrono_literals;

TEST_F(HTTPProxyTest, ABusyAddressIsNamedOnceInTheListenError) {
  boost::asio::ip::tcp::acceptor busy(io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  http::ProxyOptions po;
  po.client = tunnel;
  po.transport = &transport;
  po.events = {[](const std::string&, acl::Action, const std::string&) {},
               [](const std::string&, const base::Error&) {}};
  auto h = http::NewProxyHTTPServer(std::move(po));
  ASSERT_TRUE(h.ok());
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "HTTPS" : "HTTP");
    auto err = io.run(overTLS ? http::ListenAndServeTLS(addr, file("cert.pem"), file("key.pem"), *h)
                              : http::listenAndServe(addr, *h));
    EXPECT_EQ(err.text(), "listen tcp " + addr + ": Address already in use");
  }
}

// Accepting fails while no descriptor is free; once some are, the same
// listener serves again.
TEST_F(HTTPProxyTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  auto origin = startOrigin(io, "x");
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "HTTPS proxy" : "HTTP proxy");
    start({.tls = overTLS});
    {
      testing_support::FullDescriptorTable full(port, 8);
      ASSERT_TRUE(full.full());
      std::this_thread::sleep_for(1500ms);
    }
    auto r = curl(proxyOption() + " http://127.0.0.1:" + std::to_string(origin->port) + "/hello");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, helloBody);
  }
}

TEST(HTTPProxyDefaults, ARequestHeadHasAMinute) { EXPECT_EQ(http::ProxyOptions{}.requestHeadTimeout, 60s); }

// A blocking client socket connected to 127.0.0.1:port, or -1.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Whether the peer has ended the connection already; does not wait.
bool endedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char b = 0;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST_F(HTTPProxyTest, ARequestHeadMustArriveInTime) {
  constexpr auto limit = 3s;
  auto origin = startOrigin(io, "x");
  const std::string host = "127.0.0.1:" + std::to_string(origin->port);
  // Long enough that, a byte at a time, it takes ten times the limit.
  const std::string head =
      "GET http://" + host + "/hello HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "HTTPS proxy" : "HTTP proxy");
    start({.tls = overTLS, .requestHeadTimeout = limit});

    auto silent = raw();
    EXPECT_TRUE(silent.closedByServer()) << "a client that sends nothing";
    auto r = curl(proxyOption() + " http://" + host + "/hello");
    EXPECT_EQ(r.out, helloBody) << "a client that sends its head at once";
    if (overTLS) continue;

    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (; sent < head.size() && !endedNow(fd); ++sent) {
      if (::send(fd, &head[sent], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, head.size()) << "a client that sends a byte at a time was let finish";
    EXPECT_GE(std::chrono::steady_clock::now() - began, limit);
    ::close(fd);

    // In pieces, but whole well within the limit.
    auto app = raw();
    for (std::size_t at = 0; at < head.size(); at += head.size() / 3 + 1) {
      app.send(head.substr(at, head.size() / 3 + 1));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(app.read().body(), helloBody);
  }
}

}  // namespace
}  // namespace http_test
