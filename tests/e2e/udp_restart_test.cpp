// The client executable while the server executable restarts (SIGTERM, then
// a new process on the same port): the client's UDP sessions end with their
// connection, so what the applications send afterwards is carried on the next
// one, and the requests made while the server is away are refused together.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "socks5_peer.h"
#include "temp_dir.h"
#include "velmoric_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One UDP socket on 127.0.0.1 that sends a datagram every 10 ms to the port,
// as a VPN or a game does, and notes when answers arrive; it stops with the
// object.
class SteadySender {
 public:
  explicit SteadySender(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connected: only the relay's answers reach it.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~SteadySender() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SteadySender(const SteadySender&) = delete;
  SteadySender& operator=(const SteadySender&) = delete;

  // Waits (bounded) for an answer that arrives after `after`; returns when
  // the first one did.
  std::optional<SteadyClock::time_point> answerAfter(SteadyClock::time_point after, std::chrono::seconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        auto it = std::find_if(answers_.begin(), answers_.end(), [&](auto t) { return t > after; });
        if (it != answers_.end()) return *it;
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  void run() {
    std::uint32_t seq = 0;
    auto next = SteadyClock::now();
    // At most ten minutes, whatever the test does.
    for (int i = 0; i < 60000 && !stop_; ++i) {
      ++seq;
      ::send(fd_, &seq, sizeof seq, MSG_DONTWAIT);
      next += 10ms;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - SteadyClock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
          char buf[64];
          if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            std::lock_guard lock(mu_);
            answers_.push_back(SteadyClock::now());
          }
        }
      }
    }
  }

  const int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SteadyClock::time_point> answers_;
};

class UDPAcrossServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(writeServerCertificate(dir), "");
    writeText(dir.file("server.json5"), "{ listen: '127.0.0.1:" + std::to_string(serverPort) + "', cert: '" +
                                            dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                            "', auth: { mode: 'passwords', config: ['pw'] } }");
    server = startServer("server1");
    writeText(dir.file("client.json5"),
              "{ server: '127.0.0.1:" + std::to_string(serverPort) + "', server_name: 'velmoric.test', ca: '" +
                  dir.file("cert.pem") +
                  "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, socks5: { listen: '127.0.0.1:" +
                  std::to_string(socksPort) + "' }, relay_udps: [ { listen: '127.0.0.1:" + std::to_string(relayPort) +
                  "', remote: '127.0.0.1:" + std::to_string(echoPort) + "', timeout: 60 } ] }");
    client = std::make_unique<VelmoricProcess>("client", dir.file("client.json5"), dir.file("client.log"));
    ASSERT_TRUE(client->waitLog("UDP relay up and running")) << client->log();
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
    ASSERT_TRUE(waitTCPListening(socksPort)) << client->log();
  }

  std::unique_ptr<VelmoricProcess> startServer(const std::string& name) {
    auto p = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), dir.file(name + ".log"));
    EXPECT_TRUE(p->waitLog("Server up and running")) << p->log();
    return p;
  }

  // Stops the server in order and starts another on its port; returns when
  // the old one had gone.
  SteadyClock::time_point restartServer() {
    EXPECT_TRUE(server->signal(SIGTERM));
    EXPECT_EQ(server->exitStatus(30s), 0) << server->log();
    const auto gone = SteadyClock::now();
    server = startServer("server2");
    return gone;
  }

  TempDir dir;
  IORunner io{1};
  std::uint16_t echoPort = startUDPEcho(io);
  std::uint16_t serverPort = freePort();
  std::uint16_t socksPort = freePort();
  std::uint16_t relayPort = freePort();
  std::unique_ptr<VelmoricProcess> server;
  std::unique_ptr<VelmoricProcess> client;
};

TEST_F(UDPAcrossServerRestart, RelaySenderThatNeverPausesIsAnsweredAgainSoon) {
  SteadySender sender(relayPort);
  ASSERT_TRUE(sender.answerAfter({}, 30s)) << client->log();
  const auto gone = restartServer();
  const auto back = SteadyClock::now();
  auto answered = sender.answerAfter(gone, 10s);
  ASSERT_TRUE(answered) << "no answer within 10 s of the restart\n" << client->log();
  std::cout << "first answer " << std::chrono::duration_cast<std::chrono::milliseconds>(*answered - back).count()
            << " ms after the new server was up\n";
  const std::string log = client->log();
  EXPECT_TRUE(contains(log, "UDP relay error")) << log;
  EXPECT_TRUE(client->running());
}

TEST_F(UDPAcrossServerRestart, AssociationEndsWithItsConnectionAndANewOneWorks) {
  const SOCKS5Peer app{io, socksPort};
  const std::string echo = "127.0.0.1:" + std::to_string(echoPort);
  auto relayed = [&](const SOCKS5Association& a) {
    std::string got;
    for (int attempt = 0; attempt < 5 && got != echo + "|ping"; ++attempt) {
      app.sendTo(*a.socket, a, echo, "ping");
      got = app.receive(a);
    }
    return got == echo + "|ping";
  };
  auto before = app.associate();
  ASSERT_TRUE(relayed(before)) << client->log();
  restartServer();
  EXPECT_TRUE(app.closedByServer(*before.control)) << client->log();
  EXPECT_TRUE(client->waitLog("SOCKS5 UDP error", 10s)) << client->log();
  auto after = app.associate();
  EXPECT_TRUE(relayed(after)) << client->log();
}

// The reply to a request already sent, read until the deadline at most.
std::vector<std::uint8_t> replyBy(IORunner& io, net::Conn& c, SteadyClock::time_point deadline) {
  c.setReadDeadline(deadline);
  std::vector<std::uint8_t> out, buf(10);
  while (out.size() < buf.size()) {
    auto r = io.run(c.read(std::span(buf.data(), buf.size() - out.size())));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) break;
  }
  return out;
}

TEST_F(UDPAcrossServerRestart, RequestsWhileTheServerIsAwayShareOneReconnection) {
  const SOCKS5Peer app{io, socksPort};
  const auto echo = *socks5::Address::fromHostPort("127.0.0.1:" + std::to_string(startTCPEcho(io)));
  const auto anywhere = *socks5::Address::fromHostPort("0.0.0.0:0");
  auto before = app.connect();
  ASSERT_EQ(app.connectTo(*before, echo), (std::vector<std::uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) << client->log();
  ASSERT_TRUE(server->signal(SIGTERM));
  ASSERT_EQ(server->exitStatus(30s), 0) << server->log();
  // Its tunnel stream ended with the connection: the client knows.
  ASSERT_TRUE(app.closedByServer(*before)) << client->log();

  constexpr int kEach = 20;
  std::vector<std::shared_ptr<net::TCPConn>> connects, associates;
  for (int i = 0; i < kEach; ++i) {
    connects.push_back(app.connect());
    app.greet(*connects.back());
    app.send(*connects.back(), socks5::encodeRequest(socks5::cmdConnect, echo));
    associates.push_back(app.connect());
    app.greet(*associates.back());
    app.send(*associates.back(), socks5::encodeRequest(socks5::cmdUDPAssociate, anywhere));
  }
  // A reconnection gives up after the handshake's limit (5 s); one after
  // another, these would take 40 of them.
  const auto sent = SteadyClock::now();
  const auto deadline = sent + 30s;
  auto last = sent;
  for (const auto& [requests, refusal] :
       {std::pair{&connects, socks5::repHostUnreachable}, std::pair{&associates, socks5::repServerFailure}}) {
    for (const auto& c : *requests) {
      const auto reply = replyBy(io, *c, deadline);
      ASSERT_EQ(reply.size(), 10u) << "no reply within 30 s\n" << client->log();
      EXPECT_EQ(reply[1], refusal);
      last = SteadyClock::now();
    }
  }
  std::cout << "all " << 2 * kEach << " refused "
            << std::chrono::duration_cast<std::chrono::milliseconds>(last - sent).count()
            << " ms after the last request\n";

  // Once the server is back, a request is served at once.
  server = startServer("server2");
  auto after = app.connect();
  ASSERT_EQ(app.connectTo(*after, echo), (std::vector<std::uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) << client->log();
  app.send(*after, {'h', 'i'});
  EXPECT_EQ(app.readN(*after, 2), (std::vector<std::uint8_t>{'h', 'i'}));
  auto association = app.associate();
  EXPECT_EQ(association.reply.size(), 10u);
  EXPECT_NE(association.relay.port(), 0) << client->log();
}

}  // namespace
