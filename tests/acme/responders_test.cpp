// The challenge responders seen from outside: what they answer, what they
// refuse, and that they listen only while a challenge is out.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <thread>

#include "acme/responders.h"
#include "full_descriptor_table.h"
#include "io_runner.h"
#include "pebble.h"
#include "program.h"
#include "silent_connections.h"

namespace {

using testing_support::runCommandLine;

std::string httpGet(std::uint16_t port, const std::string& path) {
  return runCommandLine("curl -s --max-time 10 -o - -w ' %{http_code}' http://127.0.0.1:" + std::to_string(port) + path)
      .out;
}

// The handshake's outcome as openssl reports it: the negotiated protocol
// and the certificate's extensions.
std::string tlsHandshake(std::uint16_t port, const std::string& name, const std::string& alpn) {
  return runCommandLine("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -servername " + name + " -alpn " + alpn +
                        " 2>/dev/null | openssl x509 -noout -ext subjectAltName 2>/dev/null")
      .out;
}

const char* const kChallengeTypes[] = {acme::http01, acme::tlsALPN01};

// A responder for one challenge type alone, on a free port, with the
// challenge tok_1 for a.test presented; presented is how that went.
struct PresentedChallenge {
  explicit PresentedChallenge(const std::string& type)
      : responders(io.executor(), {type != acme::http01, type != acme::tlsALPN01, port, port}),
        presented(io.run(responders.present(type, "a.test", "tok_1", "tok_1.thumb"))) {}

  testing_support::IORunner io;
  std::uint16_t port = testing_support::freePort();
  acme::Responders responders;
  base::Error presented;
};

TEST(RespondersTest, HTTP01AnswersOnlyKnownTokensAndOnlyWhileTheyAreOut) {
  PresentedChallenge c(acme::http01);
  EXPECT_EQ(c.responders.types(), std::vector<std::string>{acme::http01});
  ASSERT_FALSE(c.presented.failed()) << c.presented.text();
  EXPECT_EQ(httpGet(c.port, "/.well-known/acme-challenge/tok_1"), "tok_1.thumb 200");
  EXPECT_NE(httpGet(c.port, "/.well-known/acme-challenge/other").find("404"), std::string::npos);
  EXPECT_NE(httpGet(c.port, "/tok_1").find("404"), std::string::npos);

  c.responders.cleanUp(acme::http01, "a.test", "tok_1");
  // curl reports 000 when nothing answers.
  std::string after;
  for (int i = 0; i < 100 && (after = httpGet(c.port, "/.well-known/acme-challenge/tok_1")) != " 000"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, " 000");
}

TEST(RespondersTest, TLSALPN01ServesTheDomainsCertificateOnlyForACMETLS) {
  PresentedChallenge c(acme::tlsALPN01);
  EXPECT_EQ(c.responders.types(), std::vector<std::string>{acme::tlsALPN01});
  ASSERT_FALSE(c.presented.failed()) << c.presented.text();
  EXPECT_NE(tlsHandshake(c.port, "a.test", "acme-tls/1").find("DNS:a.test"), std::string::npos);
  EXPECT_EQ(tlsHandshake(c.port, "a.test", "http/1.1"), "");
  EXPECT_EQ(tlsHandshake(c.port, "b.test", "acme-tls/1"), "");
  c.responders.cleanUp(acme::tlsALPN01, "a.test", "tok_1");
}

TEST(RespondersTest, APortInUseIsAnError) {
  testing_support::IORunner io;
  boost::asio::ip::tcp::acceptor blocker(io.context(),
                                         boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = blocker.local_endpoint().port();
  acme::Responders r(io.executor(), {false, false, port, 0});
  base::Error err = io.run(r.present(acme::http01, "a.test", "tok_1", "tok_1.thumb"));
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find(std::to_string(port)), std::string::npos) << err.text();
}

// Whether the peer ends the connection (end of stream or reset) within a
// generous limit, reading and dropping whatever comes first.
bool endedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// stop() while a challenge is out and a validation connection is being
// answered: the listener is closed by the time it returns, the connection
// ends, and no challenge can be presented afterwards.
TEST(RespondersTest, StopClosesTheListenerAndTheConnectionsItAnswers) {
  for (const char* type : kChallengeTypes) {
    SCOPED_TRACE(type);
    PresentedChallenge c(type);
    ASSERT_FALSE(c.presented.failed()) << c.presented.text();
    auto silent = testing_support::silentConnections(c.port, 1);
    ASSERT_EQ(silent.size(), 1u);

    c.responders.stop();
    EXPECT_TRUE(endedByPeer(silent[0]));
    ::close(silent[0]);
    EXPECT_TRUE(testing_support::silentConnections(c.port, 1).empty()) << "still listening";
    EXPECT_TRUE(c.io.run(c.responders.present(type, "a.test", "tok_2", "tok_2.thumb")).failed());
  }
}

// Accepting fails while no descriptor is free: a responder neither gives up
// nor spins on it, and answers again once descriptors are free.
TEST(RespondersTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  for (const char* type : kChallengeTypes) {
    SCOPED_TRACE(type);
    const bool http = std::string(type) == acme::http01;
    PresentedChallenge c(type);
    ASSERT_FALSE(c.presented.failed()) << c.presented.text();
    {
      testing_support::FullDescriptorTable full(c.port, 8);
      ASSERT_TRUE(full.full());
      const double cpuBefore = testing_support::processCPUSeconds();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // Waiting between attempts costs next to nothing; retrying at once
      // would keep a thread busy.
      EXPECT_LT(testing_support::processCPUSeconds() - cpuBefore, 0.5);
    }
    if (http) {
      EXPECT_EQ(httpGet(c.port, "/.well-known/acme-challenge/tok_1"), "tok_1.thumb 200");
    } else {
      EXPECT_NE(tlsHandshake(c.port, "a.test", "acme-tls/1").find("DNS:a.test"), std::string::npos);
    }
    c.responders.cleanUp(type, "a.test", "tok_1");
  }
}

}  // namespace
