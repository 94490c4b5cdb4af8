// The proxy's listeners, plain and TLS, when the process runs out of
// descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "full_descriptor_table.h"
#include "http_fixture.h"

namespace http_test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace http_test
