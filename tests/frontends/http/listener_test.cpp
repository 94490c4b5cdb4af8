// The proxy's listeners, plain and TLS: what they do when the address is
// busy and when the process runs out of descriptors.
#include <gtest/gtest.h>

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
  boost::asio::ip::tcp::acceptor busy(
      io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr =
      "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  http::ProxyOptions po;
  po.client = tunnel;
  po.transport = &transport;
  po.events = {[](const std::string &, acl::Action, const std::string &) {},
               [](const std::string &, const base::Error &) {}};
  auto h = http::NewProxyHTTPServer(std::move(po));
  ASSERT_TRUE(h.ok());
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "HTTPS" : "HTTP");
    auto err = io.run(overTLS ? http::ListenAndServeTLS(addr, file("cert.pem"),
                                                        file("key.pem"), *h)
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
    auto r = curl(proxyOption() + " http://127.0.0.1:" +
                  std::to_string(origin->port) + "/hello");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, helloBody);
  }
}

} // namespace
} // namespace http_test
