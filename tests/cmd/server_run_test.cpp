// Runs the real executable in server mode from a configuration file and
// talks to it with a tunnel client built on the protocol core.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "../core/tunnel_fixture.h"
#include "child_process.h"
#include "cmd/certs/key_secret.h"
#include "core/client.h"
#include "core/server.h"
#include "dns_servers.h"
#include "file_text.h"
#include "free_port.h"
#include "hanging_check.h"
#include "io_runner.h"
#include "program.h"
#include "runner_process.h"
#include "silent_connections.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Error;
using base::Result;
using base::Task;
using testing_support::childrenNoted;
using testing_support::freePort;
using testing_support::silentConnections;
using testing_support::writeHangingCheck;

using testing_support::writeText;

using cmdtest::field;
using cmdtest::Records;

// `velmoric server -c <config>`.
class ServerProcess : public cmdtest::RunnerProcess {
 public:
  ServerProcess(const std::string& config, std::string logPath, std::vector<std::string> prefix = {},
                std::vector<std::string> env = {})
      : RunnerProcess("server", config, std::move(logPath), std::move(prefix), std::move(env)) {}
};

class ServerRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new testing_support::TempDir();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        certDir_->file("key.pem") + " -out " + certDir_->file("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }

  static std::string cert() { return certDir_->file("cert.pem"); }
  static std::string key() { return certDir_->file("key.pem"); }

  // A server configuration: the certificate pair and password auth, with
  // members replaced or added by overrides (JSON5 value texts).
  // The server on a port picked free (port), started again on a new one
  // when another test bound that port first; configFor makes the
  // configuration for a port. Whether it came up is for the test to check.
  std::unique_ptr<ServerProcess> startServer(std::uint16_t& port,
                                             const std::function<std::string(std::uint16_t)>& configFor,
                                             std::vector<std::string> prefix = {}, std::vector<std::string> env = {}) {
    std::unique_ptr<ServerProcess> server;
    for (int i = 0; i < 5; ++i) {
      port = freePort();
      server = std::make_unique<ServerProcess>(configFor(port), dir_.file("server.log"), prefix, env);
      if (server->waitFor("Server up and running")) break;
      if (server->output().find("Address already in use") == std::string::npos) break;
    }
    return server;
  }

  // The server on the wildcard address, its clients checked by a program
  // that hangs and notes the children it starts in pidFile.
  std::unique_ptr<ServerProcess> startServerWithHangingCheck(std::uint16_t& port, const std::string& pidFile) {
    const std::string program = writeHangingCheck(dir_, pidFile);
    return startServer(port, [&](std::uint16_t p) {
      return config(p, {{"listen", "':" + std::to_string(p) + "'"},
                        {"auth", "{mode: 'external', config: {cmd: '" + program + "'}}"}});
    });
  }

  std::string config(std::uint16_t port, const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> members{
        {"listen", "'127.0.0.1:" + std::to_string(port) + "'"},
        {"cert", "'" + cert() + "'"},
        {"key", "'" + key() + "'"},
        {"auth", "{mode: 'passwords', config: ['secret', 'other']}"},
    };
    for (const auto& [k, v] : overrides) members[k] = v;
    std::string text = "{\n";
    for (const auto& [k, v] : members) text += "  " + k + ": " + v + ",\n";
    text += "}\n";
    std::string path = dir_.file("server.json5");
    writeText(path, text);
    return path;
  }

  testing_support::TempDir dir_;

 private:
  static testing_support::TempDir* certDir_;
};

testing_support::TempDir* ServerRunTest::certDir_ = nullptr;

quic::ClientTLSConfig clientTLS(const std::string& caFile, const std::string& alpn) {
  quic::ClientTLSConfig t;
  t.serverName = "localhost";
  t.caFile = caFile;
  t.alpn.push_back(alpn);
  return t;
}

Task<Result<std::shared_ptr<core::Client>>> connectClient(std::string addr, std::string auth, std::string caFile,
                                                          std::string alpn = "velmoric") {
  quic::Config cfg;
  cfg.enableDatagrams = true;
  core::DialOptions dial;
  dial.serverAddr = std::move(addr);
  dial.protocol = "udp";
  dial.tlsConfig = clientTLS(caFile, alpn);
  dial.quicConfig = cfg;
  dial.transport = &processClientTransport();
  core::ClientOptions options;
  options.auth = std::move(auth);
  options.sendBPS = options.recvBPS = 10000000;
  co_return co_await core::Client::NewClient(std::move(dial), std::move(options));
}

// Sends payload through a tunnel connection to dst and returns what came back.
Task<Result<std::string>> echoThrough(std::shared_ptr<core::Client> client, std::string dst, std::string payload) {
  auto conn = co_await client->dialTCP(std::move(dst));
  if (!conn) co_return conn.error();
  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*conn)->write(out);
  if (w.err.failed()) co_return w.err;
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  while (got.size() < payload.size()) {
    auto r = co_await (*conn)->read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err.failed()) break;
  }
  (*conn)->close();
  co_return got;
}

// One datagram to dst through a tunnel UDP session, and the answer.
Task<Result<std::string>> udpEchoThrough(std::shared_ptr<core::Client> client, std::string dst, std::string payload) {
  auto conn = co_await client->dialUDP();
  if (!conn) co_return conn.error();
  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  Error err = co_await (*conn)->WriteTo(out, std::move(dst));
  if (err.failed()) co_return err;
  core::UDPMessageResult r = co_await (*conn)->ReadFrom();
  (*conn)->Close();
  if (r.err.failed()) co_return r.err;
  co_return std::string(r.payload.begin(), r.payload.end());
}

// The body of "/metrics", or with withStatus only the HTTP status.
std::string scrape(std::uint16_t port, bool withStatus = false) {
  std::string cmd = "curl -s --max-time 10 " + std::string(withStatus ? "-o /dev/null -w '%{http_code}' " : "") +
                    "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  return testing_support::runCommandLine(cmd).out;
}

// The label a server whose private key is in keyFile gives these
// authentication bytes.
std::string labelUnderKey(const std::string& keyFile, const std::string& auth) {
  auto secret = certs::deriveKeySecret(testing_support::readText(keyFile), certs::metricsLabelSecretPurpose);
  EXPECT_TRUE(secret) << secret.error().text();
  return secret ? core::authLabel(*secret, auth) : std::string("<no key>");
}

// The "auth" label of the active-connection series in a scrape, once it is
// there; "" after the limit.
std::string scrapedLabel(std::uint16_t metricsPort) {
  const std::string key = std::string(core::connGaugeName) + "{auth=\"";
  for (int i = 0; i < 100; ++i) {
    std::string text = scrape(metricsPort);
    if (auto at = text.find(key); at != std::string::npos) {
      auto end = text.find('"', at + key.size());
      return text.substr(at + key.size(), end - at - key.size());
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// `promtool check metrics` on the text: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  testing_support::TempDir dir;
  writeText(dir.file("metrics.txt"), text);
  std::string cmd = "promtool check metrics <" + dir.file("metrics.txt") + " 2>&1";
  auto r = testing_support::runCommandLine(cmd);
  return {r.status, r.out};
}

TEST_F(ServerRunTest, ServesAClientEndToEndAndRefusesAWrongPassword) {
  std::uint16_t port = 0, metricsPort = 0;
  auto server = startServer(port, [&](std::uint16_t p) {
    metricsPort = freePort();
    return config(p, {{"prometheus_listen", "'127.0.0.1:" + std::to_string(metricsPort) + "'"}});
  });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  EXPECT_EQ(field(*server->records().find("Server up and running"), "addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(server->records().find("Password authentication enabled"));

  testing_support::IORunner io;
  coretest::EchoTCP echo(io.executor());
  std::string serverAddr = "127.0.0.1:" + std::to_string(port);

  auto client = io.run(connectClient(serverAddr, "other", cert()));
  ASSERT_TRUE(client) << client.error().text();
  std::string payload(200000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  auto got = io.run(echoThrough(*client, "127.0.0.1:" + std::to_string(echo.port()), payload));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == payload) << got->size();

  // The series carry a keyed hash of the authentication bytes, never the
  // bytes; the key comes from the server's private key.
  std::string label = "auth=\"" + labelUnderKey(key(), "other") + "\"";
  std::string size = std::to_string(payload.size());
  std::string upSeries = std::string(core::upCounterName) + "{" + label + "} " + size;
  std::string downSeries = std::string(core::downCounterName) + "{" + label + "} " + size;
  std::string metrics = scrape(metricsPort);
  // The server may count the last bytes just after the client has them.
  for (int i = 0;
       i < 50 && (metrics.find(upSeries) == std::string::npos || metrics.find(downSeries) == std::string::npos); ++i) {
    std::this_thread::sleep_for(100ms);
    metrics = scrape(metricsPort);
  }
  for (const char* name : {core::upCounterName, core::downCounterName, core::connGaugeName}) {
    EXPECT_NE(metrics.find(std::string(name) + "{" + label + "}"), std::string::npos) << name << "\n" << metrics;
  }
  EXPECT_EQ(metrics.find("other"), std::string::npos) << metrics;
  // Bytes each way match the transfer; the gauge counts open request
  // streams, and the only one has ended.
  EXPECT_NE(metrics.find(upSeries), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(downSeries), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(std::string(core::connGaugeName) + "{" + label + "} 0"), std::string::npos) << metrics;
  // What Prometheus's own checker says of the live exposition.
  auto lint = promtoolCheck(metrics);
  EXPECT_EQ(lint.first, 0) << lint.second << "\n" << metrics;
  EXPECT_EQ(lint.second, "") << metrics;

  coretest::EchoUDP udpEcho(io.executor(), "127.0.0.1");
  auto answer = io.run(udpEchoThrough(*client, "127.0.0.1:" + std::to_string(udpEcho.port()), "datagram"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "datagram");

  auto refused = io.run(connectClient(serverAddr, "secret ", cert()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("auth error"), std::string::npos) << refused.error().text();

  io.run((*client)->Close());
  ASSERT_TRUE(server->waitFor("Client disconnected"));
  auto records = server->records();
  auto connected = records.find("Client connected");
  ASSERT_TRUE(connected);
  EXPECT_NE(field(*connected, "src").find("127.0.0.1:"), std::string::npos);
  auto rejected = records.find("Authentication failed, client rejected");
  ASSERT_TRUE(rejected) << server->output();
  EXPECT_EQ(field(*rejected, "fields.msg"), "Wrong password");  // the JSON layout moves a field named msg
  EXPECT_TRUE(records.find("UDP request"));
  auto request = records.find("TCP request");
  ASSERT_TRUE(request);
  EXPECT_EQ(field(*request, "dst"), "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(field(*request, "action"), "Direct");
  EXPECT_EQ(server->output().find("secret"), std::string::npos) << "a password reached the log";
  EXPECT_FALSE(server->exitStatus(0s));
}

// How many of the sockets the peer has closed within the limit (read end of
// stream or a reset).
std::size_t closedByPeer(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (n < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c;
      if (recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
        ++n;
      }
    }
  }
  return n;
}

TEST_F(ServerRunTest, MetricsEndpointSurvivesRunningOutOfDescriptorsAndDropsSilentPeers) {
  std::uint16_t port = 0, metricsPort = 0;
  // Room for the process's own descriptors and a few dozen connections.
  auto server =
      startServer(port,
                  [&](std::uint16_t p) {
                    metricsPort = freePort();
                    return config(p, {{"prometheus_listen", "'127.0.0.1:" + std::to_string(metricsPort) + "'"}});
                  },
                  {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  auto silent = silentConnections(metricsPort, 100);
  ASSERT_EQ(silent.size(), 100u);
  // Some wait in the backlog while accepting fails for want of descriptors;
  // each silent one is dropped after the read time-out, which frees room for
  // the next.
  EXPECT_EQ(closedByPeer(silent, 120s), silent.size()) << server->output();
  for (int fd : silent) close(fd);
  EXPECT_EQ(scrape(metricsPort, true), "200") << server->output();
  EXPECT_FALSE(server->exitStatus(0s)) << server->output();
}

TEST_F(ServerRunTest, DestinationsNoRuleMatchesAreDirect) {
  std::uint16_t port = 0;
  std::string rules = dir_.file("rules.acl");
  testing_support::IORunner io;
  coretest::EchoTCP echo(io.executor());
  // A released port can be handed to the echo server next: the blocked one
  // must not be the echo's own.
  std::uint16_t blocked = freePort();
  while (blocked == echo.port()) blocked = freePort();
  // A file's own default verdict is proxy; the server turns it into direct.
  writeText(rules, "# test rules\nblock all tcp/" + std::to_string(blocked) + "\n");
  auto server = startServer(port, [&](std::uint16_t p) { return config(p, {{"acl", "'" + rules + "'"}}); });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();

  auto client = io.run(connectClient("127.0.0.1:" + std::to_string(port), "secret", cert()));
  ASSERT_TRUE(client) << client.error().text();
  auto got = io.run(echoThrough(*client, "127.0.0.1:" + std::to_string(echo.port()), "ping"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ping");
  auto refused = io.run(echoThrough(*client, "127.0.0.1:" + std::to_string(blocked), "ping"));
  EXPECT_FALSE(refused);
  io.run((*client)->Close());
  ASSERT_TRUE(server->waitFor("Client disconnected"));
  std::map<std::string, std::string> actions;
  for (const auto& r : server->records().all) {
    if (field(r, "msg") == "TCP request") actions[field(r, "dst")] = field(r, "action");
  }
  EXPECT_EQ(actions["127.0.0.1:" + std::to_string(echo.port())], "Direct");
  EXPECT_EQ(actions["127.0.0.1:" + std::to_string(blocked)], "Block");
}

// A server killed and started again with the same key: the clients of the
// old process learn at once that their connections are gone, and the traffic
// series keep their names. Another key gives other names.
TEST_F(ServerRunTest, ARestartWithTheSameKeyResetsOldConnectionsAndKeepsTheMetricsLabels) {
  std::uint16_t port = freePort(), metricsPort = freePort();
  const std::string serverAddr = "127.0.0.1:" + std::to_string(port);
  const std::string metrics = "'127.0.0.1:" + std::to_string(metricsPort) + "'";
  testing_support::IORunner io;
  coretest::EchoTCP echo(io.executor());
  const std::string dst = "127.0.0.1:" + std::to_string(echo.port());

  auto server = std::make_unique<ServerProcess>(config(port, {{"prometheus_listen", metrics}}), dir_.file("1.log"));
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  auto client = io.run(connectClient(serverAddr, "other", cert()));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(io.run(echoThrough(*client, dst, "before")));
  const std::string label = scrapedLabel(metricsPort);
  EXPECT_EQ(label, labelUnderKey(key(), "other"));
  EXPECT_EQ(label.size(), 16u);

  server.reset();
  server = std::make_unique<ServerProcess>(config(port, {{"prometheus_listen", metrics}}), dir_.file("2.log"));
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  // Without a reset the first request would wait for the idle time-out and
  // fail with it.
  auto met = io.run(echoThrough(*client, dst, "after"));
  if (!met) {
    EXPECT_EQ(met.error().text(), "quic: connection reset by the peer (stateless reset)");
  }
  auto after = io.run(echoThrough(*client, dst, "after"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, "after");
  EXPECT_EQ(scrapedLabel(metricsPort), label);
  io.run((*client)->Close());

  // The same password under a new key.
  server.reset();
  const std::string otherCert = dir_.file("other.crt"), otherKey = dir_.file("other.key");
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout " +
      otherKey + " -out " + otherCert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  server = std::make_unique<ServerProcess>(
      config(port, {{"prometheus_listen", metrics}, {"cert", "'" + otherCert + "'"}, {"key", "'" + otherKey + "'"}}),
      dir_.file("3.log"));
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  auto third = io.run(connectClient(serverAddr, "other", otherCert));
  ASSERT_TRUE(third) << third.error().text();
  const std::string otherLabel = scrapedLabel(metricsPort);
  EXPECT_EQ(otherLabel, labelUnderKey(otherKey, "other"));
  EXPECT_NE(otherLabel, label);
  io.run((*third)->Close());
}

TEST_F(ServerRunTest, DestinationNamesResolveThroughTheConfiguredResolver) {
  // dns.test is known only to this DNS server->
  testing_support::TempDir dnsDir;
  dns_test::Unbound dns(dnsDir, dns_test::makeCert(dnsDir));
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) {
    return config(p, {{"resolver", "'udp://" + net::toString(dns.plain()) + "'"}});
  });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();

  testing_support::IORunner io;
  coretest::EchoTCP echo(io.executor());
  auto client = io.run(connectClient("127.0.0.1:" + std::to_string(port), "secret", cert()));
  ASSERT_TRUE(client) << client.error().text();
  auto got = io.run(echoThrough(*client, "dns.test:" + std::to_string(echo.port()), "by name"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "by name");
  EXPECT_EQ(dns.queriesFor("dns.test."), 2) << dns.log();
  auto refused = io.run(echoThrough(*client, "nx.test:" + std::to_string(echo.port()), "x"));
  EXPECT_FALSE(refused);
  io.run((*client)->Close());
  ASSERT_TRUE(server->waitFor("Client disconnected"));
}

// A client goes while the server looks a name up for it through a resolver
// whose server never answers: the client's end is recorded when it goes,
// not once the lookup's 5-second time-out has run out.
TEST_F(ServerRunTest, DisconnectEndsTheLookupsTheClientStarted) {
  testing_support::IORunner io;
  std::atomic<int> queries{0};
  dns_test::RogueUDP silent(io, [&](const dns_test::RogueUDP::Datagram&) {
    ++queries;
    return std::vector<dns_test::RogueUDP::Datagram>{};
  });
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) {
    return config(
        p, {{"listen", "':" + std::to_string(p) + "'"}, {"resolver", "'udp://" + net::toString(silent.addr()) + "'"}});
  });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  auto client = io.run(connectClient("127.0.0.1:" + std::to_string(port), "secret", cert()));
  ASSERT_TRUE(client) << client.error().text();
  asio::co_spawn(io.context(), echoThrough(*client, "never.answered.test:80", "x"), asio::detached);
  for (int i = 0; i < 600 && queries < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(queries, 2) << server->output();

  const auto closed = std::chrono::steady_clock::now();
  io.run((*client)->Close());
  ASSERT_TRUE(server->waitFor("Client disconnected")) << server->output();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 4s) << server->output();
}

// A password mode whose list is null admits nobody but still starts; on a
// wildcard listener the IPv4 client is logged as IPv4.
TEST_F(ServerRunTest, NullPasswordListStartsAndRefusesEveryone) {
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) {
    return config(p, {{"listen", "':" + std::to_string(p) + "'"}, {"auth", "{mode: 'password', config: null}"}});
  });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  testing_support::IORunner io;
  auto refused = io.run(connectClient("127.0.0.1:" + std::to_string(port), "", cert()));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(server->waitFor("Authentication failed, client rejected")) << server->output();
  auto rejected = *server->records().find("Authentication failed, client rejected");
  EXPECT_EQ(field(rejected, "fields.msg"), "Wrong password");
  EXPECT_TRUE(field(rejected, "src").starts_with("127.0.0.1:")) << field(rejected, "src");
}

// Authentication settings without the mode that would use them: the server
// keeps admitting everyone, as the keys say, and says so at start.
TEST_F(ServerRunTest, AuthConfigWithoutAModeIsWarnedAbout) {
  const std::string warning =
      "auth.config is set but auth.mode is empty: authentication is off and every client is admitted";
  struct Case {
    const char* name;
    std::string auth;
    bool warned;
  };
  const Case cases[] = {
      {"password object, mode forgotten", "{config: {password: 'secret'}}", true},
      {"password list, mode misspelt", "{mdoe: 'passwords', config: ['secret']}", true},
      {"mode and config", "{mode: 'passwords', config: ['secret']}", false},
      {"no authentication asked for", "{mode: 'none'}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    auto server = startServer(port, [&](std::uint16_t p) { return config(p, {{"auth", c.auth}}); });
    ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
    auto records = server->records();
    auto record = records.find(warning);
    EXPECT_EQ(record.has_value(), c.warned) << server->output();
    if (record) {
      EXPECT_EQ(field(*record, "level"), "warning");
    }
    if (!c.warned) continue;
    // Still no check: a client with any bytes is in.
    testing_support::IORunner io;
    auto client = io.run(connectClient("127.0.0.1:" + std::to_string(port), "anything", cert()));
    ASSERT_TRUE(client) << client.error().text();
    io.run((*client)->Close());
  }
}

// The configured application protocol replaces the default one: clients
// offering only the default are refused.
TEST_F(ServerRunTest, ALPNSettingReplacesTheDefault) {
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) { return config(p, {{"alpn", "'tunnel/7'"}}); });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing_support::IORunner io;
  auto refused = io.run(connectClient(addr, "secret", cert(), "velmoric"));
  EXPECT_FALSE(refused);
  auto client = io.run(connectClient(addr, "secret", cert(), "tunnel/7"));
  ASSERT_TRUE(client) << client.error().text();
  io.run((*client)->Close());
}

// With log-ipv4-mask set, the addresses in the event records are masked;
// the listen address of "Server up and running" is not an event's and
// stays whole.
TEST_F(ServerRunTest, EventRecordsCarryMaskedAddresses) {
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) { return config(p, {}); }, {}, {"VELMORIC_LOG_IPV4_MASK=24"});
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  testing_support::IORunner io;
  coretest::EchoTCP echo(io.executor());
  auto client = io.run(connectClient("127.0.0.1:" + std::to_string(port), "secret", cert()));
  ASSERT_TRUE(client) << client.error().text();
  auto got = io.run(echoThrough(*client, "127.0.0.1:" + std::to_string(echo.port()), "masked"));
  ASSERT_TRUE(got) << got.error().text();
  io.run((*client)->Close());
  ASSERT_TRUE(server->waitFor("Client disconnected")) << server->output();

  auto records = server->records();
  EXPECT_EQ(field(*records.find("Server up and running"), "addr"), "127.0.0.1:" + std::to_string(port));
  auto connected = records.find("Client connected");
  ASSERT_TRUE(connected) << server->output();
  EXPECT_TRUE(field(*connected, "src").starts_with("127.0.0.0:")) << field(*connected, "src");
  auto request = records.find("TCP request");
  ASSERT_TRUE(request) << server->output();
  EXPECT_EQ(field(*request, "dst"), "127.0.0.0:" + std::to_string(echo.port()));
  EXPECT_EQ(server->output().find("\"127.0.0.1:" + std::to_string(echo.port())), std::string::npos) << server->output();
}

// A tunnel client that keeps the QUIC connection it dials, so that the test
// can make it go (closing the connection) while its handshake waits.
struct KeptConnection {
  std::mutex mu;
  std::shared_ptr<quic::Connection> conn;

  void close() {
    std::lock_guard lock(mu);
    if (conn) conn->closeWithError(core::closeCodeGeneric, "");
  }
};

Task<Result<std::shared_ptr<core::Client>>> connectKeeping(std::string addr, std::string auth, std::string caFile,
                                                           std::shared_ptr<KeptConnection> kept) {
  core::Client::DialFunc dial = [addr, caFile, kept]() -> Task<Result<std::shared_ptr<quic::Connection>>> {
    quic::Config cfg;
    cfg.enableDatagrams = true;
    auto conn = co_await processClientTransport().QUICDial("udp", addr, clientTLS(caFile, "velmoric"), cfg, nullptr);
    if (conn) {
      std::lock_guard lock(kept->mu);
      kept->conn = *conn;
    }
    co_return conn;
  };
  core::ClientOptions options;
  options.auth = std::move(auth);
  options.sendBPS = options.recvBPS = 10000000;
  co_return co_await core::Client::NewClientWithDialer(std::move(dial), std::move(options));
}

// Clients from 127.0.0.1 whose checks hang, one for every place the
// server's cap gives an address, each dial kept so that the test can make
// it go.
struct HeldPlaces {
  static constexpr int places = 16;  // the server's cap per address
  std::vector<std::shared_ptr<KeptConnection>> kept;
  std::vector<std::future<Result<std::shared_ptr<core::Client>>>> hanging;
};

HeldPlaces holdEveryPlace(testing_support::IORunner& io, const std::string& addr, const std::string& caFile) {
  HeldPlaces held;
  for (int i = 0; i < HeldPlaces::places; ++i) {
    held.kept.push_back(std::make_shared<KeptConnection>());
    held.hanging.push_back(
        asio::co_spawn(io.executor(), connectKeeping(addr, "hang", caFile, held.kept.back()), asio::use_future));
  }
  return held;
}

// Every program the check started, and their children, have ended within a
// few seconds.
void expectChecksEnded(const std::string& pidFile) {
  for (pid_t pid : testing_support::checksStillRunning(pidFile, 10s)) ADD_FAILURE() << pid << " still runs";
}

// Clients whose authentication program hangs fill their address's places at
// the cap of connections being authenticated; the next one is refused with a
// record. When they go, their checks end with them (their programs killed)
// and a client with the right password from the same address is admitted at
// once, long before the checks' time limit would have ended them.
TEST_F(ServerRunTest, ChecksEndWithTheirClientsAndFreeTheirPlaces) {
  const std::string pids = dir_.file("pids");
  std::uint16_t port = 0;
  auto server = startServerWithHangingCheck(port, pids);
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing_support::IORunner io;

  auto [kept, hanging] = holdEveryPlace(io, addr, cert());
  ASSERT_TRUE(childrenNoted(pids, HeldPlaces::places)) << server->output();

  auto refused = io.run(connectClient(addr, "right", cert()));
  EXPECT_FALSE(refused);
  ASSERT_TRUE(server->waitFor("Too many clients authenticating, client refused")) << server->output();
  auto record = *server->records().find("Too many clients authenticating, client refused");
  EXPECT_EQ(field(record, "level"), "warning");
  EXPECT_TRUE(field(record, "src").starts_with("127.0.0.1:")) << field(record, "src");

  std::this_thread::sleep_for(2s);
  for (auto& k : kept) k->close();
  const auto departed = std::chrono::steady_clock::now();
  Result<std::shared_ptr<core::Client>> admitted = Error::New("not tried");
  while (!admitted && std::chrono::steady_clock::now() - departed < 8s) {
    admitted = io.run(connectClient(addr, "right", cert()));
    if (!admitted) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(admitted) << admitted.error().text() << "\n" << server->output();
  EXPECT_LT(std::chrono::steady_clock::now() - departed, 8s);
  // Ended by their clients' departure, not by their time limit.
  EXPECT_FALSE(server->records().find("Failed to execute auth command")) << server->output();
  expectChecksEnded(pids);
  for (auto& h : hanging) {
    ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(h.get());
  }
  io.run((*admitted)->Close());
}

// The records of refusals at the cap, in the order written.
std::vector<boost::json::object> capRefusals(const Records& records) {
  std::vector<boost::json::object> out;
  for (const auto& r : records.all) {
    if (field(r, "msg") == "Too many clients authenticating, client refused") out.push_back(r);
  }
  return out;
}

// How many refusals the records count together; a record without a count
// counts none.
std::int64_t refusalsCounted(const std::vector<boost::json::object>& records) {
  std::int64_t n = 0;
  for (const auto& r : records) {
    if (auto* c = r.if_contains("count"); c && c->is_int64()) n += c->as_int64();
  }
  return n;
}

// A flood of handshakes while the places of an address are all taken by
// checks under way is refused connection by connection, but it does not
// flood the log: the first refusal is written at once, the others at most
// about once a second with how many they were, the last of them when that
// second is over or when the server stops.
TEST_F(ServerRunTest, RefusalsAtTheCapAreWrittenAboutOnceASecondWithTheirCount) {
  const std::string pids = dir_.file("pids");
  std::uint16_t port = 0;
  auto server = startServerWithHangingCheck(port, pids);
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing_support::IORunner io;

  auto [kept, hanging] = holdEveryPlace(io, addr, cert());
  ASSERT_TRUE(childrenNoted(pids, HeldPlaces::places)) << server->output();

  // Complete handshakes, a few at a time; returns how many were refused.
  const auto flood = [&](int connections) {
    int refused = 0;
    for (int done = 0; done < connections;) {
      std::vector<std::future<Result<std::shared_ptr<core::Client>>>> wave;
      for (int i = 0; i < 8 && done < connections; ++i, ++done) {
        wave.push_back(asio::co_spawn(io.executor(), connectClient(addr, "right", cert()), asio::use_future));
      }
      for (auto& f : wave) {
        auto c = f.get();
        if (c) {
          io.run((*c)->Close());
        } else {
          ++refused;
        }
      }
    }
    return refused;
  };

  constexpr int first = 120;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(flood(first), first) << server->output();
  auto written = capRefusals(server->records());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       refusalsCounted(written) < first && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    written = capRefusals(server->records());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(refusalsCounted(written), first) << server->output();
  EXPECT_LE(written.size(), static_cast<std::size_t>(seconds.count()) + 1) << seconds.count() << " s\n"
                                                                           << server->output();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(field(written.front(), "count"), "1");
  for (const auto& r : written) {
    EXPECT_EQ(field(r, "level"), "warning");
    EXPECT_EQ(field(r, "cap"), "per address");
    EXPECT_TRUE(field(r, "src").starts_with("127.0.0.1:")) << field(r, "src");
  }

  // A last few, and the server stopped at once: what it holds is written on
  // its way out.
  constexpr int last = 4;
  ASSERT_EQ(flood(last), last) << server->output();
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(30s), 0) << server->output();
  EXPECT_EQ(refusalsCounted(capRefusals(server->records())), first + last) << server->output();
  for (auto& h : hanging) {
    ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(h.get());
  }
}

// A server stopped (SIGTERM) while a check runs ends the check on its way
// out: the program and what it started do not outlive the server.
TEST_F(ServerRunTest, AStoppingServerEndsTheChecksUnderWay) {
  const std::string pids = dir_.file("pids");
  std::uint16_t port = 0;
  auto server = startServerWithHangingCheck(port, pids);
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  testing_support::IORunner io;
  auto kept = std::make_shared<KeptConnection>();
  auto hanging = asio::co_spawn(
      io.executor(), connectKeeping("127.0.0.1:" + std::to_string(port), "hang", cert(), kept), asio::use_future);
  ASSERT_TRUE(childrenNoted(pids, 1)) << server->output();
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(30s), 0) << server->output();
  expectChecksEnded(pids);
  ASSERT_EQ(hanging.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(hanging.get());
}

// The authentication service's URL may carry credentials, in its user-info or
// as a token in its query: a service that is down is logged without either.
TEST_F(ServerRunTest, AnAuthServiceDownIsLoggedWithoutTheCredentialsInItsURL) {
  const auto closed = freePort();
  std::uint16_t port = 0;
  auto server = startServer(port, [&](std::uint16_t p) {
    return config(p, {{"listen", "':" + std::to_string(p) + "'"},
                      {"auth", "{mode: 'external', config: {http: 'http://auth-user:pAssw0rd@127.0.0.1:" +
                                   std::to_string(closed) + "/auth?token=T0k3n'}}"}});
  });
  ASSERT_TRUE(server->waitFor("Server up and running")) << server->output();
  testing_support::IORunner io;
  auto refused = io.run(connectClient("127.0.0.1:" + std::to_string(port), "secret", cert()));
  EXPECT_FALSE(refused);
  ASSERT_TRUE(server->waitFor("Failed to send auth request")) << server->output();
  auto failure = *server->records().find("Failed to send auth request");
  EXPECT_NE(field(failure, "error").find("Post \"http://127.0.0.1:" + std::to_string(closed) + "/auth\""),
            std::string::npos)
      << field(failure, "error");
  for (const char* secret : {"pAssw0rd", "T0k3n"}) {
    EXPECT_EQ(server->output().find(secret), std::string::npos) << secret << " reached the log";
  }
}

struct FatalCase {
  const char* name;
  std::map<std::string, std::string> overrides;  // of the working configuration
  const char* message;
  std::map<std::string, std::string> fields;  // expected exactly; "*" only present
};

TEST_F(ServerRunTest, StartUpFailuresEndWithTheirRecordAndStatusOne) {
  // Held open so that binding to them fails.
  asio::io_context busyIO;
  asio::ip::udp::socket busyUDP(busyIO, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor busyTCP(busyIO, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busyUDPAddr = "127.0.0.1:" + std::to_string(busyUDP.local_endpoint().port());
  std::string busyTCPAddr = "127.0.0.1:" + std::to_string(busyTCP.local_endpoint().port());
  std::string missing = dir_.file("missing.pem");

  const std::vector<FatalCase> cases = {
      {"certificate file missing",
       {{"cert", "'" + missing + "'"}},
       "Failed to load the certificate",
       {{"cert", missing}, {"key", key()}, {"error", "*"}}},
      {"resolver of no known form",
       {{"resolver", "'192.0.2.53:53'"}},
       "Failed to set resolver",
       {{"error", "invalid syntax"}}},
      {"ACME directory unreachable",
       {{"acme", "{domains: ['example.com']}"}},
       "Failed to get a certificate with ACME",
       {{"error", "*"}}},
      {"mode in another letter case",
       {{"auth", "{mode: 'Password', config: ['x']}"}},
       "Unsupported authentication mode",
       {{"mode", "Password"}}},
      {"password object without password",
       {{"auth", "{mode: 'password', config: {password: ''}}"}},
       "Failed to enable password authentication",
       {{"error", "invalid config"}}},
      {"resolve preference",
       {{"resolve_preference", "'sometimes'"}},
       "Failed to parse the resolve preference",
       {{"error", "*"}}},
      {"SOCKS5 user name too long",
       {{"socks5_outbound", "{server: '127.0.0.1:1080', user: '" + std::string(256, 'u') + "', password: 'p'}"}},
       "Failed to initialize SOCKS5 outbound",
       {{"error", "*"}}},
      // The device is looked up before the address is examined.
      {"unknown interface",
       {{"bind_outbound", "{device: 'nosuchdev0', address: 'not an address'}"}},
       "Failed to find the interface",
       {{"error", "*"}}},
      {"bind address with a port", {{"bind_outbound", "{address: '127.0.0.1:80'}"}}, "Failed to parse the address", {}},
      {"bind address is a name", {{"bind_outbound", "{address: 'localhost'}"}}, "Failed to parse the address", {}},
      {"rule file missing",
       {{"acl", "'" + dir_.file("missing.acl") + "'"}},
       "Failed to parse ACL",
       {{"file", dir_.file("missing.acl")}, {"error", "*"}}},
      {"metrics address in use",
       {{"prometheus_listen", "'" + busyTCPAddr + "'"}},
       "Prometheus HTTP server error",
       {{"error", "*"}}},
      {"listen address in use",
       {{"listen", "'" + busyUDPAddr + "'"}},
       "Failed to initialize server",
       {{"error", "listen udp " + busyUDPAddr + ": Address already in use"}}},
      {"unknown protocol",
       {{"protocol", "'UDP'"}},
       "Failed to initialize server",
       {{"error", "unsupported protocol: UDP"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(config(freePort(), c.overrides), dir_.file("server.log"));
    auto status = server.exitStatus(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    auto records = server.records();
    ASSERT_FALSE(records.all.empty()) << server.output();
    const auto& last = records.all.back();
    EXPECT_EQ(field(last, "msg"), c.message) << server.output();
    EXPECT_EQ(field(last, "level"), "fatal");
    std::size_t expectedKeys = 3 + c.fields.size();  // msg, level, time
    EXPECT_EQ(last.size(), expectedKeys) << boost::json::serialize(last);
    for (const auto& [k, v] : c.fields) {
      if (v == "*") {
        EXPECT_NE(field(last, k.c_str()), "<absent>") << k;
      } else {
        EXPECT_EQ(field(last, k.c_str()), v) << k;
      }
    }
    EXPECT_FALSE(records.find("Server up and running"));
  }
}

}  // namespace
