// The client executable inside a network namespace whose system resolver
// configuration names a DNS server of the test's: with a resolver setting,
// that server hears nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "child_process.h"
#include "dns_servers.h"
#include "file_text.h"
#include "program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A namespace with its loopback up and its own resolv.conf (which `ip netns
// exec` puts in place of the system's); removed with its files.
class Netns {
 public:
  Netns() {
    std::random_device rd;
    name_ = "velmoric-resolver-" + std::to_string(rd() % 1000000);
    ok_ = testing_support::runProgram({"/usr/sbin/ip", "netns", "add", name_}) &&
          testing_support::runProgram({"/usr/sbin/ip", "-n", name_, "link", "set", "lo", "up"});
    fs::create_directories(etcDir());
    testing_support::writeText(etcDir() / "resolv.conf", "nameserver 127.0.0.1\n");
  }
  ~Netns() {
    testing_support::runProgram({"/usr/sbin/ip", "netns", "del", name_}, testing_support::Output::discarded);
    std::error_code ec;
    fs::remove_all(etcDir(), ec);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  fs::path etcDir() const { return fs::path("/etc/netns") / name_; }
  std::string name_;
  bool ok_ = false;
};

TEST(ResolverNetns, SystemDNSServerHearsNothingOnceAResolverIsSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  Netns ns;
  ASSERT_TRUE(ns.ok());
  testing_support::TempDir systemDir, customDir, dir;
  dns_test::Unbound system(systemDir, ns.name(), 53);
  dns_test::Unbound custom(customDir, ns.name(), 5300);

  // The client only gets as far as resolving its server's name and dialling
  // it (nothing listens there); each run ends with status 1.
  auto run = [&](const std::string& extra) {
    const std::string config = dir.file("client.json5");
    testing_support::writeText(config,
                               "{ server: 'dns.test:4443', auth_str: 'x', up_mbps: 10, down_mbps: 10, "
                               "retry: 0, socks5: { listen: '127.0.0.1:0' }, " +
                                   extra + " }");
    testing_support::ChildProcess client(
        {"/usr/sbin/ip", "netns", "exec", ns.name(), VELMORIC_EXE, "client", "-c", config},
        testing_support::environmentWith({"VELMORIC_NO_CHECK=1"}), dir.file("client.log"));
    EXPECT_EQ(client.exitStatus(120s), 1) << client.log();
    return client.log();
  };

  // Without the setting the system's configuration is what the client uses.
  auto log = run("");
  EXPECT_GT(system.queriesFor("dns.test."), 0) << log << system.log();
  const int before = system.queries();

  log = run("resolver: 'udp://127.0.0.1:5300'");
  EXPECT_GT(custom.queriesFor("dns.test."), 0) << log << custom.log();
  EXPECT_EQ(system.queries(), before) << system.log();
}

}  // namespace
