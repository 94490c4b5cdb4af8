// `velmoric server` with ACME certificates from a real ACME server (pebble)
// on loopback: QUIC clients verify the served certificate for the name they
// ask for; a restart reuses storage; a renewed certificate reaches new
// handshakes; a refusal ends the start.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <ctime>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/client.h"
#include "file_text.h"
#include "io_runner.h"
#include "pebble.h"
#include "temp_dir.h"
#include "transport/transport.h"

namespace {

using namespace std::chrono_literals;
using acme_test::Pebble;
using base::Result;
using base::Task;

// The records the process wrote (JSON lines).
std::vector<boost::json::object> records(const std::string& text) {
  std::vector<boost::json::object> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<boost::json::object> withMessage(const std::string& text, std::string_view msg) {
  std::vector<boost::json::object> out;
  for (auto& r : records(text)) {
    if (auto* m = r.if_contains("msg"); m && m->is_string() && m->as_string() == msg) out.push_back(r);
  }
  return out;
}

std::string field(const boost::json::object& r, const char* key) {
  auto* v = r.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class ACMEServerTest : public ::testing::Test {
 protected:
  void startPebble(std::chrono::seconds validity = 0s) {
    httpPort_ = testing_support::freePort();
    tlsPort_ = testing_support::freePort();
    pebble_ = std::make_unique<Pebble>(acme_test::PebbleOptions{httpPort_, tlsPort_, validity});
    ASSERT_EQ(pebble_->startError(), "");
    root_ = pebble_->issuerRootFile();
  }

  // Starts the server for the domains; its log goes to a new file.
  std::unique_ptr<testing_support::CheckedProcess> startServer(const std::vector<std::string>& domains) {
    port_ = testing_support::freePort();
    std::string list;
    for (const auto& d : domains) list += "'" + d + "', ";
    std::ostringstream cfg;
    cfg << "{\n  listen: '127.0.0.1:" << port_ << "',\n"
        << "  acme: { domains: [" << list << "], email: 'admin@velmoric.test', alt_http_port: " << httpPort_
        << ", alt_tlsalpn_port: " << tlsPort_ << " },\n"
        << "  auth: { mode: 'passwords', config: ['secret'] },\n}\n";
    testing_support::writeText(dir_.file("server.json5"), cfg.str());
    logPath_ = dir_.file("server-" + std::to_string(++starts_) + ".log");
    return std::make_unique<testing_support::CheckedProcess>(
        std::vector<std::string>{VELMORIC_EXE, "server", "-c", dir_.file("server.json5")},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "VELMORIC_NO_CHECK=1",
                                 "VELMORIC_LOG_FORMAT=json", "VELMORIC_ACME_DIRECTORY=" + pebble_->directoryURL(),
                                 "VELMORIC_ACME_ROOTS=" + pebble_->tlsRootsFile(),
                                 "VELMORIC_ACME_STORAGE=" + dir_.file("acme")},
        logPath_);
  }

  std::string log() const { return testing_support::readText(logPath_); }

  // Polls the log until a record with the message appears; false when the
  // process ends first or the limit passes.
  bool waitFor(testing_support::ChildProcess& p, std::string_view msg, std::chrono::seconds limit = 180s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!withMessage(log(), msg).empty()) return true;
      if (!p.running()) return !withMessage(log(), msg).empty();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A QUIC handshake (and the tunnel's authentication) with the server,
  // verifying its certificate against pebble's root for name.
  base::Error handshake(const std::string& name) {
    quic::ClientTLSConfig tls;
    tls.serverName = name;
    tls.caFile = root_;
    tls.alpn = {"velmoric"};
    quic::Config cfg;
    cfg.enableDatagrams = true;
    core::DialOptions dial;
    dial.serverAddr = "127.0.0.1:" + std::to_string(port_);
    dial.protocol = "udp";
    dial.tlsConfig = tls;
    dial.quicConfig = cfg;
    dial.transport = &processClientTransport();
    core::ClientOptions options;
    options.auth = "secret";
    options.sendBPS = options.recvBPS = 10000000;
    auto client = io_.run(core::Client::NewClient(std::move(dial), std::move(options)));
    if (!client) return client.error();
    io_.run((*client)->Close());
    return {};
  }

  testing_support::TempDir dir_;
  testing_support::IORunner io_;
  std::unique_ptr<Pebble> pebble_;
  std::string root_, logPath_;
  std::uint16_t httpPort_ = 0, tlsPort_ = 0, port_ = 0;
  int starts_ = 0;
};

TEST_F(ACMEServerTest, ServesEachDomainsCertificateAndReusesThemAfterARestart) {
  startPebble();
  const std::vector<std::string> domains{"a.velmoric.test", "b.velmoric.test"};
  auto server = startServer(domains);
  ASSERT_TRUE(waitFor(*server, "Server up and running")) << log() << pebble_->output();
  EXPECT_EQ(withMessage(log(), "Certificate obtained").size(), 2u);
  for (const auto& d : domains) {
    base::Error err = handshake(d);
    EXPECT_FALSE(err.failed()) << d << ": " << err.text();
  }
  // No managed certificate names it: the first one is served and fails.
  EXPECT_TRUE(handshake("c.velmoric.test").failed());

  int orders = pebble_->orders();
  EXPECT_EQ(orders, 2);
  server.reset();
  server = startServer(domains);
  ASSERT_TRUE(waitFor(*server, "Server up and running")) << log();
  EXPECT_EQ(withMessage(log(), "Certificate loaded from storage").size(), 2u);
  EXPECT_EQ(pebble_->orders(), orders);
  base::Error err = handshake("b.velmoric.test");
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST_F(ACMEServerTest, RenewedCertificateReachesNewHandshakesWithoutRestart) {
  // Renewal falls due 20 s after issue, the first certificate ends after 30.
  startPebble(30s);
  auto server = startServer({"a.velmoric.test"});
  ASSERT_TRUE(waitFor(*server, "Server up and running")) << log() << pebble_->output();
  auto obtained = withMessage(log(), "Certificate obtained");
  ASSERT_EQ(obtained.size(), 1u);
  std::tm tm{};
  ASSERT_TRUE(strptime(field(obtained[0], "expires").c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << log();
  auto firstEnds = std::chrono::system_clock::from_time_t(timegm(&tm));

  ASSERT_TRUE(waitFor(*server, "Certificate renewed", 120s)) << log() << pebble_->output();
  // Once the first certificate has ended, only the renewed one verifies.
  while (std::chrono::system_clock::now() < firstEnds + 2s) std::this_thread::sleep_for(200ms);
  base::Error err = handshake("a.velmoric.test");
  EXPECT_FALSE(err.failed()) << err.text() << "\n" << log();
  EXPECT_TRUE(server->running());
}

TEST_F(ACMEServerTest, RefusedCertificateEndsTheStart) {
  startPebble();
  auto server = startServer({acme_test::blockedDomain});
  auto status = server->exitStatus(180s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 1);
  auto fatal = withMessage(log(), "Failed to get a certificate with ACME");
  ASSERT_EQ(fatal.size(), 1u) << log();
  EXPECT_EQ(field(fatal[0], "level"), "fatal");
  EXPECT_NE(field(fatal[0], "error").find("rejectedIdentifier"), std::string::npos) << log();
  EXPECT_TRUE(withMessage(log(), "Server up and running").empty());
}

}  // namespace
