// Names that the access rules and the resolvers could read differently, sent
// by an application through the client executable's entry points to the
// server executable, each end with rules of its own: a host holding a
// control byte is refused where it enters, a name with the final dot of a
// fully qualified name is the name without it in any letter case, and the
// text log shows such names without breaking its records or driving the
// terminal that shows them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "dns_servers.h"
#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "socks5/codec.h"
#include "socks5_peer.h"
#include "temp_dir.h"
#include "velmoric_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers every A question with 127.0.0.1, so that a name that slips past
// a rule reaches this host's services, except for names under hijack.,
// which get 127.0.0.2, where nothing listens: only a rule takes them to
// the services. AAAA questions get no answer.
std::vector<Bytes> answerLoopback(const Bytes& q) {
  if (q.size() < 12) return {};
  std::size_t at = 12;
  std::string name;
  while (at < q.size() && q[at] != 0) {
    const std::size_t len = q[at];
    if (at + 1 + len > q.size()) return {};
    name.append(q.begin() + static_cast<std::ptrdiff_t>(at + 1), q.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
    name += '.';
    at += 1 + len;
  }
  const std::size_t questionEnd = at + 5;  // the root label, type and class
  if (questionEnd > q.size()) return {};
  const bool typeA = q[at + 1] == 0 && q[at + 2] == 1;
  const bool elsewhere = base::asciiLower(name).find("hijack.") != std::string::npos;
  Bytes a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  a[2] = 0x81;  // a response, recursion desired
  a[3] = 0x80;  // recursion available
  a[6] = 0;
  a[7] = typeA ? 1 : 0;             // one answer to an A question
  a[8] = a[9] = a[10] = a[11] = 0;  // no authority or additional records
  const std::uint8_t last = elsewhere ? 2 : 1;
  if (typeA) a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, last});
  return {a};
}

// Everything the socket gives until the peer closes it (bounded).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A TCP connection to 127.0.0.1:port whose reads give up after 20 s.
int dialLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

const std::string kGet = "GET / HTTP/1.0\r\n\r\n";

// CONNECT through the SOCKS5 entry point and, once it succeeded, one GET:
// "reply N" for a refusal, else the page's answer.
std::string viaSOCKS5(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  const int fd = dialLoopback(proxy);
  if (fd < 0) return "no proxy";
  socks5::Address dst;
  dst.atyp = socks5::atypDomain;
  dst.addr.assign(host.begin(), host.end());
  dst.port = port;
  auto hello = socks5::encodeMethods(Bytes{socks5::methodNoAuth});
  const auto request = socks5::encodeRequest(socks5::cmdConnect, dst);
  hello.insert(hello.end(), request.begin(), request.end());
  send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[12];
  while (got.size() < sizeof buf) {
    const ssize_t n = recv(fd, buf, sizeof buf - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = got.size() == sizeof buf ? "reply " + std::to_string(got[3]) : "short reply";
  if (out == "reply 0") {
    sendText(fd, kGet);
    out = readToEnd(fd);
  }
  close(fd);
  return out;
}

// An absolute-form GET through the HTTP entry point.
std::string viaHTTP(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  const int fd = dialLoopback(proxy);
  if (fd < 0) return "no proxy";
  const std::string hostPort = host + ":" + std::to_string(port);
  sendText(fd, "GET http://" + hostPort + "/ HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  std::string out = readToEnd(fd);
  close(fd);
  return out;
}

// CONNECT through the HTTP entry point and, once it succeeded, one GET.
std::string viaCONNECT(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  const int fd = dialLoopback(proxy);
  if (fd < 0) return "no proxy";
  const std::string hostPort = host + ":" + std::to_string(port);
  sendText(fd, "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 200", 0) == 0) sendText(fd, kGet);
  const std::string out = head + readToEnd(fd);
  close(fd);
  return out;
}

class RequestNamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(writeServerCertificate(dir), "");
    const std::string resolver = "resolver: 'udp://" + net::toString(dns.addr()) + "'";
    writeText(dir.file("server.acl"),
              "block domain-suffix localhost\n"
              "block domain-suffix corp.test\n"
              "block domain exact.test\n"
              "hijack domain-suffix hijack.test 127.0.0.1\n");
    writeText(dir.file("client.acl"),
              "block domain-suffix corp.example\n"
              "block domain exact.example\n"
              "hijack domain-suffix hijack.example 127.0.0.1\n");
    // The server as users run it: on every address, rules of its own.
    writeText(dir.file("server.json5"), "{ listen: ':" + std::to_string(serverPort) + "', cert: '" +
                                            dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                            "', auth: { mode: 'passwords', config: ['pw'] }, acl: '" +
                                            dir.file("server.acl") + "', " + resolver + " }");
    server = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), dir.file("server.log"),
                                               VelmoricOptions{.debugLog = true});
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    writeText(dir.file("client.json5"),
              "{ server: '127.0.0.1:" + std::to_string(serverPort) + "', server_name: 'velmoric.test', ca: '" +
                  dir.file("cert.pem") +
                  "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, socks5: { listen: '127.0.0.1:" +
                  std::to_string(socksPort) + "' }, http: { listen: '127.0.0.1:" + std::to_string(httpPort) +
                  "' }, acl: '" + dir.file("client.acl") + "', " + resolver + " }");
    client = std::make_unique<VelmoricProcess>("client", dir.file("client.json5"), dir.file("client.log"),
                                               VelmoricOptions{.debugLog = true});
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
    ASSERT_TRUE(client->waitLog("HTTP server up and running")) << client->log();
    ASSERT_TRUE(waitTCPListening(socksPort) && waitTCPListening(httpPort)) << client->log();
  }

  TempDir dir;
  IORunner io{1};
  dns_test::RogueUDP dns{io, answerLoopback};
  std::uint16_t serverPort = freePort();
  std::uint16_t socksPort = freePort();
  std::uint16_t httpPort = freePort();
  std::unique_ptr<VelmoricProcess> server, client;
};

enum class Entry { socks5, http, connect };

const char* entryName(Entry e) {
  switch (e) {
    case Entry::socks5:
      return "SOCKS5";
    case Entry::http:
      return "HTTP";
    case Entry::connect:
      return "CONNECT";
  }
  return "?";
}

TEST_F(RequestNamesE2E, BothEndsRulesReadEachNameAsItIsLookedUp) {
  const std::string page = "the page behind the rules";
  const std::uint16_t web = startHTTPServer(io, page);
  const std::string port = std::to_string(web);
  const std::string nul("localhost\0", 10);
  const std::string forged = "x\r\nforged\x1b[36m [INFO] \x1b[0mServer up and running";
  struct Case {
    Entry entry;
    std::string host;
    std::string answer;  // in what the application gets
    bool serverLog;      // the record is the server's, else the client's
    std::string record;  // in the log
  };
  const std::string refusedHere = "reply 1";
  const std::string blockedThere = "reply 4";
  const std::string controlRecord = ":" + port + "] [error:control character in host]";
  std::vector<Case> cases{
      {Entry::socks5, nul, refusedHere, false, "[dst:localhost\\x00" + controlRecord},
      {Entry::socks5, nul + ".example", refusedHere, false, "[dst:localhost\\x00.example" + controlRecord},
      {Entry::socks5, forged, refusedHere, false,
       "[dst:x\\r\\nforged\\x1b[36m [INFO] \\x1b[0mServer up and running" + controlRecord},
      {Entry::http, nul, "HTTP/1.1 400", false, ""},
      {Entry::connect, nul, "HTTP/1.1 400", false, ""},
      // A C1 control (here CSI) drives a terminal as a byte of its own and
      // in UTF-8 alike: the record shows it escaped.
      {Entry::socks5, std::string("csi\x9b") + "31m.corp.example.", blockedThere, false,
       "[dst:csi\\x9b31m.corp.example.:" + port + "] [action:Block]"},
      {Entry::socks5, std::string("csi\xc2\x9b") + "31m.corp.example.", blockedThere, false,
       "[dst:csi\\xc2\\x9b31m.corp.example.:" + port + "] [action:Block]"},
  };
  for (Entry e : {Entry::socks5, Entry::http, Entry::connect}) {
    const bool socks = e == Entry::socks5;
    const std::string blocked = socks ? blockedThere : "blocked by ACL";
    for (const char* host : {"vault.corp.test.", "EXACT.test."}) {
      cases.push_back({e, host, blocked, true, "[dst:" + std::string(host) + ":" + port + "] [action:Block]"});
    }
    cases.push_back(
        {e, "www.HIJACK.test.", page, true, "[dst:www.HIJACK.test.:" + port + "] [action:Hijack to 127.0.0.1]"});
    for (const char* host : {"vault.corp.example.", "EXACT.example."}) {
      cases.push_back({e, host, blocked, false, "[dst:" + std::string(host) + ":" + port + "] [action:Block]"});
    }
    cases.push_back(
        {e, "www.HIJACK.example.", page, false, "[dst:www.HIJACK.example.:" + port + "] [action:Hijack to 127.0.0.1]"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(entryName(c.entry)) + " " + c.host);
    std::string got;
    switch (c.entry) {
      case Entry::socks5:
        got = viaSOCKS5(socksPort, c.host, web);
        break;
      case Entry::http:
        got = viaHTTP(httpPort, c.host, web);
        break;
      case Entry::connect:
        got = viaCONNECT(httpPort, c.host, web);
        break;
    }
    EXPECT_TRUE(has(got, c.answer)) << got;
    if (c.answer != page) {
      EXPECT_FALSE(has(got, page)) << got;
    }
    if (c.record.empty()) continue;
    auto& end = c.serverLog ? *server : *client;
    EXPECT_TRUE(end.waitLog(c.record, 20s)) << c.record << "\n" << end.log();
  }
  // Whatever a name held, every record is a line of its own.
  for (const auto* end : {server.get(), client.get()}) {
    EXPECT_FALSE(has(end->log(), "\nforged")) << end->log();
    EXPECT_FALSE(has(end->log(), std::string("\0", 1))) << end->log();
    EXPECT_FALSE(has(end->log(), "\x9b")) << end->log();
  }
}

TEST_F(RequestNamesE2E, SOCKS5DatagramsFollowBothEndsRules) {
  const std::uint16_t echoPort = startUDPEcho(io);
  const std::string echo = "127.0.0.1:" + std::to_string(echoPort);
  const SOCKS5Peer app{io, socksPort};
  auto a = app.associate();
  ASSERT_EQ(a.reply.size(), 10u) << client->log();
  ASSERT_NE(a.relay.port(), 0);
  struct Case {
    std::string host;
    bool answered;
  };
  const Case cases[] = {
      {std::string("localhost\0", 10), false},
      {"vault.corp.test.", false},
      {"EXACT.test.", false},
      {"www.HIJACK.test.", true},
      {"vault.corp.example.", false},
      {"EXACT.example.", false},
      {"www.HIJACK.example.", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string payload = "to " + c.host + " " + std::to_string(++round);
    const std::string dst = c.host + ":" + std::to_string(echoPort);
    if (c.answered) {
      std::string got;
      // Datagrams may be lost: a few tries, each waiting a while for the answer.
      for (int attempt = 0; attempt < 3 && got != echo + "|" + payload; ++attempt) {
        app.sendTo(*a.socket, a, dst, payload);
        got = app.receive(a);
      }
      EXPECT_EQ(got, echo + "|" + payload);
      continue;
    }
    // A refused datagram goes nowhere; the one sent after it through the
    // tunnel comes back alone.
    app.sendTo(*a.socket, a, dst, payload);
    const std::string control = "control " + std::to_string(round);
    std::vector<std::string> got;
    for (int attempt = 0; attempt < 3 && (got.empty() || got.back() != echo + "|" + control); ++attempt) {
      app.sendTo(*a.socket, a, echo, control);
      for (int i = 0; i < 4; ++i) {
        got.push_back(app.receive(a));
        if (got.back() == echo + "|" + control || has(got.back(), "error:")) break;
      }
    }
    for (const auto& g : got) EXPECT_FALSE(has(g, payload)) << g;
    EXPECT_EQ(got.back(), echo + "|" + control);
  }
}

}  // namespace
