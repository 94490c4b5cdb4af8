#include "cmd/auth/cmd_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth_bytes.h"
#include "gtest/gtest.h"
#include "internal_failure.h"
#include "run_task.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using auth::CmdAuthProvider;
using auth::Verdict;
using testing_support::runTask;
using testutil::bytes;

class CmdProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoric-cmdauth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script in the temporary directory.
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }

  Verdict check(const std::string& cmd, std::string_view payload = "pw", std::uint64_t send = 1,
                std::uint64_t recv = 2) {
    CmdAuthProvider p(cmd);
    net::Endpoint addr(asio::ip::make_address("192.0.2.7"), 4321);
    return runTask(io_, p.auth(addr, bytes(payload), send, recv));
  }

  asio::io_context io_;
  fs::path dir_;
};

TEST_F(CmdProviderTest, VerdictFollowsExitStatusAndMessageIsTrimmedOutput) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    const char* msg;
  };
  const Case cases[] = {
      {"exit0", "printf '  welcome \\n\\t'; exit 0", true, "welcome"},
      {"exit1", "printf '  welcome \\n\\t'; exit 1", false, "welcome"},
      {"exit0-silent", "exit 0", true, ""},
      {"stderr-dropped", "echo oops >&2; echo fine; exit 0", true, "fine"},
      {"signalled", "echo bye; kill -9 $$", false, "bye"},
      {"inner-blanks-kept", "printf 'a  b\\nc\\n'", true, "a  b\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = check(script(c.name, c.body));
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.msg, c.msg);
    EXPECT_FALSE(v.failure);
  }
}

TEST_F(CmdProviderTest, ArgumentsReachTheProgramExactly) {
  auto out = dir_ / "args.out";
  auto cmd = script("args", "printf '%s\\0' \"$@\" > '" + out.string() + "'; printf '%s' $#");
  struct Case {
    const char* name;
    std::string payload;
    std::uint64_t send, recv;
  };
  const Case cases[] = {
      {"plain", "hunter2", 125000, 250000},
      {"empty payload", "", 0, 0},
      {"shell characters", " $HOME `id` ;|&*\"' \n\t-x", 1, 2},
      {"non-UTF-8 bytes", "\xff\xfe\x80", 1, 2},
      {"rates beyond 32 bits", "pw", 3000000000ull, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = check(cmd, c.payload, c.send, c.recv);
    EXPECT_TRUE(v.ok) << (v.failure ? v.failure->error.text() : "");
    EXPECT_EQ(v.msg, "4");
    std::ifstream f(out, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    std::string want = std::string("192.0.2.7:4321") + '\0' + c.payload + '\0' + std::to_string(c.send) + '\0' +
                       std::to_string(c.recv) + '\0';
    EXPECT_EQ(got.str(), want);
  }
}

TEST_F(CmdProviderTest, IPv6AddressIsBracketed) {
  auto cmd = script("addr", "printf '%s' \"$1\"");
  CmdAuthProvider p(cmd);
  net::Endpoint addr(asio::ip::make_address("2001:db8::1"), 443);
  auto v = runTask(io_, p.auth(addr, bytes("x"), 1, 1));
  EXPECT_EQ(v.msg, "[2001:db8::1]:443");
}

TEST_F(CmdProviderTest, ProgramsThatCannotRunRefuseWithInternalError) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string payload;
  };
  const Case cases[] = {
      {"missing path", (dir_ / "nope").string(), "pw"},
      {"not executable", script("noexec", "exit 0", false), "pw"},
      {"not in PATH", "velmoric-no-such-program", "pw"},
      {"zero byte in the payload", script("ok", "exit 0"), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testutil::failedInternally(check(c.cmd, c.payload), "Failed to execute auth command"));
  }
}

// A program that does not end within the time limit fails the check, and
// what it started goes with it.
TEST_F(CmdProviderTest, ProgramPastTheTimeLimitFailsTheCheck) {
  auto pidFile = dir_ / "child.pid";
  CmdAuthProvider p(script("hang", "sleep 600 & echo $! > '" + pidFile.string() + "'; wait"), std::chrono::seconds(1));
  net::Endpoint addr(asio::ip::make_address("192.0.2.7"), 4321);
  auto v = runTask(io_, p.auth(addr, bytes("pw"), 1, 1));
  ASSERT_TRUE(testutil::failedInternally(v, "Failed to execute auth command"));
  EXPECT_TRUE(base::isTimeout(v.failure->error)) << v.failure->error.text();
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie its new parent has yet to reap.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pidText, comm, state;
    return !(stat >> pidText >> comm >> state) || state == "Z" || state == "X";
  };
  bool gone = ended();
  for (int i = 0; i < 600 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = ended();
  }
  EXPECT_TRUE(gone) << "what the program started still runs";
}

TEST_F(CmdProviderTest, NameWithoutSlashIsSearchedInPath) {
  EXPECT_TRUE(check("true").ok);
  auto v = check("false");
  EXPECT_FALSE(v.ok);
  EXPECT_FALSE(v.failure);
}

TEST_F(CmdProviderTest, StandardInputIsEmpty) {
  auto v = check(script("stdin", "wc -c"));
  EXPECT_EQ(v.msg, "0");
}

TEST_F(CmdProviderTest, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream: both must be drained while the
  // program runs.
  auto v = check(script("big", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.msg, std::string(300000, 'o'));
}

TEST_F(CmdProviderTest, WaitingProgramDoesNotBlockTheIOThread) {
  // The program waits for a file that another task on the same one-thread
  // context creates: if running the program blocked that thread, the file
  // would never appear and the program would give up with status 3.
  auto flag = dir_ / "flag";
  auto cmd = script("waiter", "i=0; while [ $i -lt 600 ]; do [ -e '" + flag.string() +
                                  "' ] && { echo seen; exit 0; }; sleep 0.05; i=$((i+1)); done; exit 3");
  asio::co_spawn(
      io_,
      [&]() -> base::Task<void> {
        asio::steady_timer t(io_, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        std::ofstream(flag) << "x";
      },
      asio::detached);
  auto v = check(cmd);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.msg, "seen");
}

TEST_F(CmdProviderTest, ChecksRunConcurrently) {
  // Each program waits until the other has started.
  auto a = dir_ / "a", b = dir_ / "b";
  auto waitFor = [&](const fs::path& mine, const fs::path& other) {
    return "touch '" + mine.string() + "'; i=0; while [ $i -lt 600 ]; do [ -e '" + other.string() +
           "' ] && exit 0; sleep 0.05; i=$((i+1)); done; exit 3";
  };
  CmdAuthProvider pa(script("pa", waitFor(a, b))), pb(script("pb", waitFor(b, a)));
  net::Endpoint addr(asio::ip::make_address("127.0.0.1"), 1);
  std::optional<Verdict> va;
  asio::co_spawn(
      io_, [&]() -> base::Task<void> { va = co_await pa.auth(addr, bytes("x"), 1, 1); }, asio::detached);
  auto vb = runTask(io_, pb.auth(addr, bytes("x"), 1, 1));
  for (int i = 0; i < 600 && !va; ++i) io_.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(va);
  EXPECT_TRUE(va->ok);
  EXPECT_TRUE(vb.ok);
}

}  // namespace
