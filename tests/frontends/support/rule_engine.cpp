/*
 * Builds an access-control engine by writing the rule text to a file and loading it with the
 * production loader on a one-thread runner. Name lookup is fixed and there is no country database.
 * A load failure is reported as a non-fatal test failure and yields a null engine.
 */
#include "rule_engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "acl/load.h"
#include "io_runner.h"
#include "net/host_port.h"

namespace testing_support {

namespace {

base::Task<base::Result<net::IPAddr>> resolveForTest(std::string host) {
  if (host == "unresolvable.test") co_return base::Error::New("no such host");
  // IP literals resolve to themselves; any other name resolves to 127.0.0.1.
  if (auto ip = net::parseIP(host)) co_return net::IPAddr{*ip, ""};
  co_return net::IPAddr{boost::asio::ip::make_address("127.0.0.1"), ""};
}

base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> noCountryDB() {
  co_return base::Error::New("no country database in these tests");
}

}  // namespace

std::shared_ptr<acl::Engine> ruleEngine(const std::string& rules, const std::string& path) {
  std::ofstream(path) << rules;
  IORunner io(1);
  auto e = io.run(acl::LoadFromFile(path, resolveForTest, noCountryDB));
  EXPECT_TRUE(e.ok()) << e.error().text();
  return e.ok() ? *e : nullptr;
}

}  // namespace testing_support
