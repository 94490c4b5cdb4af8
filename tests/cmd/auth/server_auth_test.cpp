#include "cmd/auth/server_auth.h"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "auth_bytes.h"
#include "free_port.h"
#include "gtest/gtest.h"
#include "run_task.h"

namespace {

namespace asio = boost::asio;
using auth::LogRecord;
using logging::Level;
using testing_support::runTask;
using testutil::bytes;

const net::Endpoint client(asio::ip::make_address("203.0.113.9"), 5000);

// Masks by naming what it was given, so tests see that masking happened.
std::string fakeMask(std::string_view a) { return "masked(" + std::string(a) + ")"; }

// Records written through processLogger, as JSON objects.
class CapturedLog {
 public:
  CapturedLog() {
    processLogger().setFormatter(std::make_shared<logging::JSONFormatter>(""));
    processLogger().setLevel(Level::debug);
    processLogger().setSink([this](std::string_view line) { lines_.push_back(boost::json::parse(line).as_object()); });
  }
  ~CapturedLog() {
    processLogger().setSink([](std::string_view line) { logging::writeAll(1, line); });
  }
  const std::vector<boost::json::object>& lines() const { return lines_; }

 private:
  std::vector<boost::json::object> lines_;
};

std::string fieldText(const logging::Fields& f, std::string_view key) {
  for (const auto& x : f)
    if (x.key == key) return x.value.text();
  return "<absent>";
}

TEST(ActionToString, NamesEveryVerdict) {
  EXPECT_EQ(auth::actionToString(acl::Action::direct, "x"), "Direct");
  EXPECT_EQ(auth::actionToString(acl::Action::proxy, "x"), "Proxy");
  EXPECT_EQ(auth::actionToString(acl::Action::block, "x"), "Block");
  EXPECT_EQ(auth::actionToString(acl::Action::hijack, "10.0.0.1"), "Hijack to 10.0.0.1");
  EXPECT_EQ(auth::actionToString(static_cast<acl::Action>(7), "x"), "Unknown");
}

TEST(PasswordAuth, AcceptsExactlyTheConfiguredBytes) {
  struct Case {
    const char* config;
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {R"(["first", "second"])", "second", true},
      {R"(["first", "second"])", "first ", false},
      {R"(["first", "second"])", "", false},
      {R"({"password": "pw"})", "pw", true},
      {R"({"password": "pw"})", "PW", false},
      {R"({"password": "pw"})", std::string("pw\0", 3), false},
      {"[]", "", false},
      {"null", "anything", false},
      {R"(["", "x"])", "", true},
      {"['a', /* spare */ 'b',]", "b", true},
      {R"(["pässwörd"])", "pässwörd", true},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " / " + c.payload);
    auto f = auth::passwordAuthFunc(c.config);
    ASSERT_TRUE(f) << f.error().text();
    auto v = runTask(io, (*f)(client, bytes(c.payload), 1, 2));
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.msg, c.ok ? "Welcome" : "Wrong password");
  }
}

TEST(PasswordAuth, MalformedConfigIsInvalid) {
  for (const char* config : {"", R"({"password": ""})", R"({"password": "x", "n": 1})", R"({"other": "x"})",
                             R"(["a", 1])", "\"pw\"", "{", "42"}) {
    SCOPED_TRACE(config);
    auto f = auth::passwordAuthFunc(config);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "invalid config");
  }
}

TEST(SelectAuthMode, RecordsAndChecksPerMode) {
  struct Case {
    const char* mode;
    const char* config;
    const char* obfs;
    std::optional<Level> level;
    const char* message;
    const char* field;  // name=value of the one field, or ""
  };
  const char* warning =
      "No authentication or obfuscation enabled. Your server could be accessed by anyone! Are you sure this is what "
      "you intended?";
  const Case cases[] = {
      {"", "", "", Level::warn, warning, ""},
      {"none", "", "", Level::warn, warning, ""},
      {"none", "", "key", std::nullopt, "", ""},
      {"password", R"({"password":"x"})", "", Level::info, "Password authentication enabled", ""},
      {"passwords", R"(["x"])", "", Level::info, "Password authentication enabled", ""},
      {"password", "", "", Level::fatal, "Failed to enable password authentication", "error=invalid config"},
      {"external", R"({"cmd":"true"})", "", Level::info, "External authentication enabled", ""},
      {"external", R"({"http":"", "cmd":""})", "", Level::fatal, "Failed to enable external authentication",
       "error=invalid config"},
      {"external", R"({"cmd": 1})", "", Level::fatal, "Failed to enable external authentication",
       "error=invalid config"},
      {"Password", R"(["x"])", "", Level::fatal, "Unsupported authentication mode", "mode=Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.config);
    auto m = auth::selectAuthMode(c.mode, c.config, c.obfs);
    ASSERT_EQ(m.record.has_value(), c.level.has_value());
    EXPECT_EQ(static_cast<bool>(m.func), !c.level || *c.level != Level::fatal);
    if (!c.level) continue;
    EXPECT_EQ(m.record->level, *c.level);
    EXPECT_EQ(m.record->message, c.message);
    if (*c.field) {
      ASSERT_EQ(m.record->fields.size(), 1u);
      EXPECT_EQ(m.record->fields[0].key + "=" + m.record->fields[0].value.text(), c.field);
    } else {
      EXPECT_TRUE(m.record->fields.empty());
    }
  }
}

TEST(SelectAuthMode, NoneAdmitsEveryone) {
  asio::io_context io;
  auto m = auth::selectAuthMode("", "", "");
  auto v = runTask(io, m.func(client, bytes("whatever"), 1, 2));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.msg, "Welcome");
}

TEST(ExternalAuth, HTTPServiceIsAskedBeforeTheProgramAndItsFailureLogged) {
  // Nothing listens on the service's port: the check fails and the program,
  // which would admit, is never run.
  asio::io_context io;
  auto url = fmt::format("http://127.0.0.1:{}/", testing_support::freePort());
  auto f = auth::externalAuthFunc(fmt::format(R"({{"http": "{}", "cmd": "true"}})", url));
  ASSERT_TRUE(f);
  CapturedLog log;
  auto v = runTask(io, (*f)(client, bytes("pw"), 1, 2));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.msg, "internal error");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].at("msg"), "Failed to send auth request");
  EXPECT_EQ(log.lines()[0].at("level"), "error");
  EXPECT_TRUE(log.lines()[0].contains("error"));
}

TEST(ExternalAuth, ProgramDecides) {
  asio::io_context io;
  for (auto [prog, ok] : {std::pair{"true", true}, std::pair{"false", false}}) {
    auto f = auth::externalAuthFunc(fmt::format(R"({{"cmd": "{}"}})", prog));
    ASSERT_TRUE(f);
    CapturedLog log;
    EXPECT_EQ(runTask(io, (*f)(client, bytes("pw"), 1, 2)).ok, ok);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(AuthConnectFunc, LogsTheOutcomeWithMaskedSource) {
  asio::io_context io;
  auto f = auth::passwordAuthFunc(R"(["pw"])");
  ASSERT_TRUE(f);
  auto connect = auth::authConnectFunc(*f, fakeMask);
  CapturedLog log;
  EXPECT_TRUE(runTask(io, connect(client, bytes("pw"), 1, 2)).ok);
  auto v = runTask(io, connect(client, bytes("nope"), 1, 2));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.msg, "Wrong password");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].at("msg"), "Client connected");
  EXPECT_EQ(log.lines()[0].at("level"), "info");
  EXPECT_EQ(log.lines()[0].at("src"), "masked(203.0.113.9:5000)");
  EXPECT_EQ(log.lines()[1].at("msg"), "Authentication failed, client rejected");
  EXPECT_EQ(log.lines()[1].at("src"), "masked(203.0.113.9:5000)");
  EXPECT_EQ(log.lines()[1].at("fields.msg"), "Wrong password");
  for (const auto& l : log.lines()) EXPECT_EQ(boost::json::serialize(l).find("nope"), std::string::npos);
}

TEST(EventRecords, LevelsMessagesAndFields) {
  auto wrappedEOF = base::eof().wrap("copy");
  auto reset = base::Error::New("connection reset by peer");
  struct Case {
    const char* name;
    LogRecord r;
    Level level;
    const char* message;
    std::vector<std::pair<const char*, std::string>> fields;
  };
  const Case cases[] = {
      {"disconnect",
       auth::disconnectRecord(fakeMask, client, reset),
       Level::info,
       "Client disconnected",
       {{"src", "masked(203.0.113.9:5000)"}, {"error", "connection reset by peer"}}},
      {"tcp request",
       auth::tcpRequestRecord(fakeMask, client, "example.com:443", acl::Action::hijack, "10.1.1.1"),
       Level::debug,
       "TCP request",
       {{"src", "masked(203.0.113.9:5000)"}, {"dst", "masked(example.com:443)"}, {"action", "Hijack to 10.1.1.1"}}},
      {"tcp eof",
       auth::tcpErrorRecord(fakeMask, client, "[2001:db8::1]:80", base::eof()),
       Level::debug,
       "TCP EOF",
       {{"src", "masked(203.0.113.9:5000)"}, {"dst", "masked([2001:db8::1]:80)"}, {"error", "<absent>"}}},
      {"tcp wrapped eof is an error",
       auth::tcpErrorRecord(fakeMask, client, "a:1", wrappedEOF),
       Level::info,
       "TCP error",
       {{"error", wrappedEOF.text()}}},
      {"udp request",
       auth::udpRequestRecord(fakeMask, client, 4000000000u),
       Level::debug,
       "UDP request",
       {{"src", "masked(203.0.113.9:5000)"}, {"session", "4000000000"}}},
      {"udp eof",
       auth::udpErrorRecord(fakeMask, client, 7, base::eof()),
       Level::debug,
       "UDP EOF",
       {{"session", "7"}, {"error", "<absent>"}}},
      {"udp error",
       auth::udpErrorRecord(fakeMask, client, 0, reset),
       Level::info,
       "UDP error",
       {{"session", "0"}, {"error", "connection reset by peer"}}},
      {"refused at the cap of an address",
       auth::capRefusedRecord(fakeMask, client, true, 37),
       Level::warn,
       "Too many clients authenticating, client refused",
       {{"src", "masked(203.0.113.9:5000)"}, {"cap", "per address"}, {"count", "37"}}},
      {"refused at the overall cap",
       auth::capRefusedRecord(fakeMask, client, false, 1),
       Level::warn,
       "Too many clients authenticating, client refused",
       {{"cap", "overall"}, {"count", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.level, c.level);
    EXPECT_EQ(c.r.message, c.message);
    for (const auto& [k, want] : c.fields) EXPECT_EQ(fieldText(c.r.fields, k), want) << k;
  }
}

}  // namespace
