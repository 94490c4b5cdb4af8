// Runs the real executable in client mode from a configuration file and
// reads the records its runner writes at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "free_port.h"
#include "runner_process.h"
#include "temp_dir.h"

namespace {

using cmdtest::field;
using namespace std::chrono_literals;

// An entry point given a user or a password but not both asks for no
// credentials, as the keys say; the runner says so before anything else
// happens.
TEST(ClientRun, HalfTheCredentialsOfAnEntryPointAreWarnedAbout) {
  struct Case {
    const char* name;
    std::string entryPoints;  // JSON5 members
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"SOCKS5 password key misspelt",
       "socks5: {listen: '127.0.0.1:1', user: 'me', pasword: 'x'}",
       {"SOCKS5 user set without a password: the SOCKS5 server asks clients for no credentials"}},
      {"SOCKS5 user left out",
       "socks5: {listen: '127.0.0.1:1', password: 'x'}",
       {"SOCKS5 password set without a user: the SOCKS5 server asks clients for no credentials"}},
      {"HTTP password left out",
       "http: {listen: '127.0.0.1:1', user: 'me'}",
       {"HTTP user set without a password: the HTTP server asks clients for no credentials"}},
      {"HTTP user key misspelt",
       "http: {listen: '127.0.0.1:1', usr: 'me', password: 'x'}",
       {"HTTP password set without a user: the HTTP server asks clients for no credentials"}},
      {"both complete",
       "socks5: {listen: '127.0.0.1:1', user: 'me', password: 'x'}, http: {listen: '127.0.0.1:2', user: 'me', "
       "password: 'x'}",
       {}},
      {"neither asks", "socks5: {listen: '127.0.0.1:1'}, http: {listen: '127.0.0.1:2'}", {}},
  };
  const std::vector<std::string> all = {
      "SOCKS5 user set without a password: the SOCKS5 server asks clients for no credentials",
      "SOCKS5 password set without a user: the SOCKS5 server asks clients for no credentials",
      "HTTP user set without a password: the HTTP server asks clients for no credentials",
      "HTTP password set without a user: the HTTP server asks clients for no credentials",
  };
  testing_support::TempDir dir;
  // Nothing answers at the server address and there is no retry: each
  // process ends after its first attempt. They run side by side.
  std::vector<std::unique_ptr<cmdtest::RunnerProcess>> procs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string config = dir.file("client" + std::to_string(i) + ".json5");
    testing_support::writeText(config, "{server: '127.0.0.1:" + std::to_string(testing_support::freePort()) +
                                           "', up_mbps: 10, down_mbps: 10, retry: 0, " + cases[i].entryPoints + "}\n");
    procs.push_back(
        std::make_unique<cmdtest::RunnerProcess>("client", config, dir.file("client" + std::to_string(i) + ".log")));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& proc = *procs[i];
    ASSERT_TRUE(proc.exitStatus(60s)) << "still running\n" << proc.output();
    auto records = proc.records();
    ASSERT_TRUE(records.find("Client configuration loaded")) << proc.output();
    ASSERT_TRUE(records.find("Out of retries, exiting...")) << proc.output();
    for (const auto& text : all) {
      const bool wanted = std::find(c.warnings.begin(), c.warnings.end(), text) != c.warnings.end();
      auto record = records.find(text);
      EXPECT_EQ(record.has_value(), wanted) << text << "\n" << proc.output();
      if (record) {
        EXPECT_EQ(field(*record, "level"), "warning");
      }
    }
  }
}

}  // namespace
