// Both executables on loopback with rules that block the host's own
// addresses: what the rules judge is the address each end connects to, for
// every entry point of the client and on both ends. Names come from a DNS
// server of the test's own whose answers the test changes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns_servers.h"
#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "socks5/codec.h"
#include "socks5_peer.h"
#include "temp_dir.h"
#include "velmoric_process.h"

// Last: it defines bool, true and false as macros, which breaks the C++
// library headers included after it.
#include <ldns/ldns.h>

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A name's A record as the test sets it: an address, or none (the name does
// not exist). Names it was never told about do not exist either; no name
// has AAAA records. Answers carry a TTL of 0, so no resolver keeps them.
class ScriptedDNS {
 public:
  explicit ScriptedDNS(IORunner& io)
      : state_(std::make_shared<State>()), server_(io, [st = state_](const std::vector<std::uint8_t>& q) {
          return std::vector<dns_test::RogueUDP::Datagram>{st->answer(q)};
        }) {}

  void set(const std::string& name, const std::string& address) {
    std::lock_guard lock(state_->mu);
    state_->records[name + "."] = address;
  }
  std::string resolverSetting() const { return "udp://" + net::toString(server_.addr()); }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> records;  // absolute name to address, "" for none

    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) {
      ldns_pkt* pkt = nullptr;
      if (ldns_wire2pkt(&pkt, query.data(), query.size()) != LDNS_STATUS_OK) return {};
      ldns_pkt_set_qr(pkt, true);
      ldns_pkt_set_ra(pkt, true);
      const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
      char* owner = ldns_rdf2str(ldns_rr_owner(q));
      const std::string name = owner;
      std::free(owner);
      std::string address;
      {
        std::lock_guard lock(mu);
        if (auto it = records.find(name); it != records.end()) address = it->second;
      }
      if (address.empty()) {
        ldns_pkt_set_rcode(pkt, LDNS_RCODE_NXDOMAIN);
      } else if (ldns_rr_get_type(q) == LDNS_RR_TYPE_A) {
        ldns_rr* rr = nullptr;
        ldns_rr_new_frm_str(&rr, (name + " 0 IN A " + address).c_str(), 0, nullptr, nullptr);
        ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
      }
      std::uint8_t* wire = nullptr;
      std::size_t size = 0;
      ldns_pkt2wire(&wire, pkt, &size);
      std::vector<std::uint8_t> out(wire, wire + size);
      std::free(wire);
      ldns_pkt_free(pkt);
      return out;
    }
  };

  std::shared_ptr<State> state_;
  dns_test::RogueUDP server_;
};

// A service of the host on one address and port, TCP and UDP: it answers
// each TCP connection with a small HTTP response naming itself and echoes
// each datagram, and counts both.
class Service {
 public:
  Service(IORunner& io, const std::string& address, std::uint16_t port, std::string name)
      : acceptor_(std::make_shared<tcp::acceptor>(io.context())),
        socket_(std::make_shared<udp::socket>(io.context())),
        name_(std::move(name)) {
    const auto ip = asio::ip::make_address(address);
    // A port of the system's choice may be taken for UDP: then another.
    boost::system::error_code ec = asio::error::address_in_use;
    for (int attempt = 0; attempt < 20 && ec; ++attempt) {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      socket_->close(ignored);
      acceptor_->open(ip.is_v4() ? tcp::v4() : tcp::v6());
      acceptor_->set_option(tcp::acceptor::reuse_address(true));
      acceptor_->bind({ip, port});
      acceptor_->listen();
      socket_->open(ip.is_v4() ? udp::v4() : udp::v6());
      socket_->bind({ip, acceptor_->local_endpoint().port()}, ec);
      if (port != 0) break;
    }
    if (ec) throw boost::system::system_error(ec);
    asio::co_spawn(io.context(), accept(acceptor_, name_, connections), asio::detached);
    asio::co_spawn(io.context(), echo(socket_, datagrams), asio::detached);
  }
  ~Service() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    socket_->close(ignored);
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> datagrams = std::make_shared<std::atomic<int>>(0);

 private:
  static base::Task<void> answer(tcp::socket s, std::string name) {
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\nConnection: close\r\n\r\n" + name;
    std::string in;
    char buf[4096];
    while (!has(in, "\r\n\r\n") && in.size() < 65536) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.append(buf, n);
    }
    co_await asio::async_write(s, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  }
  static base::Task<void> accept(std::shared_ptr<tcp::acceptor> a, std::string name,
                                 std::shared_ptr<std::atomic<int>> count) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*count;
      asio::co_spawn(a->get_executor(), answer(std::move(s), name), asio::detached);
    }
  }
  static base::Task<void> echo(std::shared_ptr<udp::socket> s, std::shared_ptr<std::atomic<int>> count) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*count;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<udp::socket> socket_;
  std::string name_;
};

// What an application reads back from the HTTP entry point for one request:
// the status line, headers and body of the first response (for a CONNECT
// that went through, the destination's answer to a GET sent inside it).
std::string httpExchange(std::uint16_t proxyPort, const std::string& request, bool tunnel) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proxyPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return "no connection to the proxy";
  }
  auto readResponse = [&] {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(got.substr(at + 16));
        }
        if (got.size() >= end + 4 + length) break;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  in = readResponse();
  if (tunnel && in.rfind("HTTP/1.1 200", 0) == 0) {
    const std::string inner = "GET / HTTP/1.1\r\nHost: service\r\n\r\n";
    send(fd, inner.data(), inner.size(), MSG_NOSIGNAL);
    in += readResponse();
  }
  close(fd);
  return in;
}

enum class Path { socks5, http, connect, socks5UDP };
enum class End { server, client };

const char* nameOf(Path p) {
  switch (p) {
    case Path::socks5:
      return "SOCKS5";
    case Path::http:
      return "HTTP";
    case Path::connect:
      return "CONNECT";
    case Path::socks5UDP:
      return "SOCKS5 UDP";
  }
  return "?";
}

// The SOCKS5 form of a host and port: IP literals as addresses (an
// IPv4-mapped one in its IPv6 form), anything else as a name.
socks5::Address socksAddress(const std::string& host, std::uint16_t port) {
  socks5::Address a;
  a.port = port;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    a.atyp = socks5::atypDomain;
    a.addr.assign(host.begin(), host.end());
  } else if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    a.atyp = socks5::atypIPv4;
    a.addr.assign(b.begin(), b.end());
  } else {
    const auto b = ip.to_v6().to_bytes();
    a.atyp = socks5::atypIPv6;
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

std::string hostPort(const std::string& host, std::uint16_t port) {
  return (has(host, ":") ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// What the application gets back when an end refuses its request: a SOCKS5
// refusal, a 502 whose text holds why (when given), or for a datagram, only
// the answer to the one sent after it to allowedSource.
void expectRefused(Path path, const std::string& got, const std::string& allowedSource, const std::string& why = "") {
  switch (path) {
    case Path::socks5:
      EXPECT_EQ(got, "SOCKS5 reply " + std::to_string(socks5::repHostUnreachable));
      break;
    case Path::http:
    case Path::connect:
      EXPECT_EQ(got.rfind("HTTP/1.1 502", 0), 0u) << got;
      EXPECT_TRUE(has(got, why)) << got;
      break;
    case Path::socks5UDP:
      EXPECT_EQ(got, allowedSource + "|after");
      break;
  }
}

class DestinationRulesE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(writeServerCertificate(dir), ""); }

  // Unless a test says otherwise, the rules of both ends block the host's
  // loopback addresses but one, 127.0.0.2; the client's rules send
  // everything else directly, so its own connections are judged there.
  struct Ends {
    std::unique_ptr<VelmoricProcess> server, tunnelling, direct;
    std::uint16_t tunnellingSOCKS = 0, tunnellingHTTP = 0, directSOCKS = 0, directHTTP = 0;

    std::uint16_t socksPort(End e) const { return e == End::server ? tunnellingSOCKS : directSOCKS; }
    std::uint16_t httpPort(End e) const { return e == End::server ? tunnellingHTTP : directHTTP; }
    VelmoricProcess& refuser(End e) const { return e == End::server ? *server : *direct; }
  };

  static constexpr const char* blocks = "direct ip 127.0.0.2\nblock cidr 127.0.0.0/8\nblock cidr ::1/128\n";

  struct Setup {
    std::string serverRules = blocks;  // "" for none
    std::string directRules = std::string(blocks) + "direct all\n";
    // More settings, each as ", key: value".
    std::string serverSettings{}, clientSettings{};
    std::vector<std::string> prefix{};  // what runs each executable
  };

  // resolver: the resolver setting of all three, "" for the system's.
  Ends startEnds(const std::string& tag, const std::string& resolver) {
    const std::string resolverKey = resolver.empty() ? "" : ", resolver: '" + resolver + "'";
    return startEnds(tag, Setup{.serverSettings = resolverKey, .clientSettings = resolverKey});
  }

  Ends startEnds(const std::string& tag, const Setup& setup) {
    Ends e;
    const VelmoricOptions options{.prefix = setup.prefix, .debugLog = true};
    auto aclKey = [&](const std::string& name, const std::string& rules) {
      if (rules.empty()) return std::string();
      writeText(dir.file(name + ".acl"), rules);
      return ", acl: '" + dir.file(name + ".acl") + "'";
    };
    const std::uint16_t serverPort = freePort();
    writeText(dir.file(tag + "-server.json5"),
              "{ listen: ':" + std::to_string(serverPort) + "', cert: '" + dir.file("cert.pem") + "', key: '" +
                  dir.file("key.pem") + "', auth: { mode: 'passwords', config: ['pw'] }" +
                  aclKey(tag + "-server", setup.serverRules) + setup.serverSettings + " }");
    e.server = std::make_unique<VelmoricProcess>("server", dir.file(tag + "-server.json5"),
                                                 dir.file(tag + "-server.log"), options);
    EXPECT_TRUE(e.server->waitLog("Server up and running")) << e.server->log();

    // Ports picked free may be taken again before the client binds them
    // (two picks may even agree): a client that could not bind both ends
    // with its record of why, and another pair is tried.
    auto startClient = [&](const std::string& name, const std::string& rules, std::uint16_t& socks,
                           std::uint16_t& http) {
      std::unique_ptr<VelmoricProcess> p;
      const std::string rulesKey = aclKey(name, rules);
      for (int attempt = 0; attempt < 3; ++attempt) {
        socks = freePort();
        do {
          http = freePort();
        } while (http == socks);
        writeText(dir.file(name + ".json5"), "{ server: '127.0.0.1:" + std::to_string(serverPort) +
                                                 "', server_name: 'velmoric.test', ca: '" + dir.file("cert.pem") +
                                                 "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, socks5: { listen: "
                                                 "'127.0.0.1:" +
                                                 std::to_string(socks) + "' }, http: { listen: '127.0.0.1:" +
                                                 std::to_string(http) + "' }" + rulesKey + setup.clientSettings + " }");
        p = std::make_unique<VelmoricProcess>("client", dir.file(name + ".json5"),
                                              dir.file(name + "-" + std::to_string(attempt) + ".log"), options);
        if (p->waitLog("SOCKS5 server up and running") && p->waitLog("HTTP server up and running")) break;
      }
      EXPECT_TRUE(p->waitLog("SOCKS5 server up and running")) << p->log();
      EXPECT_TRUE(p->waitLog("HTTP server up and running")) << p->log();
      EXPECT_TRUE(waitTCPListening(socks)) << p->log();
      EXPECT_TRUE(waitTCPListening(http)) << p->log();
      return p;
    };
    e.tunnelling = startClient(tag + "-tunnelling", "", e.tunnellingSOCKS, e.tunnellingHTTP);
    e.direct = startClient(tag + "-direct", setup.directRules, e.directSOCKS, e.directHTTP);
    return e;
  }

  // One request for host:port on the path; whether it reached the service
  // is for the caller to judge from the service's counts. What the
  // application got back, for the messages. For UDP the datagram is
  // followed by one to the allowed echo at 127.0.0.2:allowedPort, whose
  // answer shows that the first was handled.
  std::string request(const Ends& e, End end, Path path, const std::string& host, std::uint16_t port,
                      std::uint16_t allowedPort) {
    const std::string target = hostPort(host, port);
    switch (path) {
      case Path::socks5: {
        const SOCKS5Peer app{io, e.socksPort(end)};
        auto conn = app.connect();
        if (!conn) return "no connection";
        auto reply = app.connectTo(*conn, socksAddress(host, port));
        conn->close();
        return reply.size() > 1 ? "SOCKS5 reply " + std::to_string(reply[1]) : "no SOCKS5 reply";
      }
      case Path::http:
        return httpExchange(e.httpPort(end),
                            "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n",
                            false);
      case Path::connect:
        return httpExchange(e.httpPort(end), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", true);
      case Path::socks5UDP: {
        const SOCKS5Peer app{io, e.socksPort(end)};
        auto a = app.associate();
        const auto d = socks5::encodeDatagram(socksAddress(host, port), std::vector<std::uint8_t>{'u', 'd', 'p'});
        io.run(a.socket->writeTo(d, a.relay));
        app.sendTo(*a.socket, a, "127.0.0.2:" + std::to_string(allowedPort), "after");
        auto got = app.receive(a);
        a.control->close();
        a.socket->close();
        return got;
      }
    }
    return "?";
  }

  TempDir dir;
  IORunner io{1};
};

TEST_F(DestinationRulesE2E, UnspecifiedDestinationsAreRefusedOnBothEnds) {
  ScriptedDNS dns(io);
  dns.set("zero.test", "0.0.0.0");
  // Every address of the host: where the kernel takes an unspecified
  // destination.
  const Service local(io, "::", 0, "local service");
  const Service allowed(io, "127.0.0.2", 0, "allowed");
  const std::string refusal = "unspecified destination address";

  // "0" is a name that the system's resolver reads as 0.0.0.0; zero.test is
  // known only to the test's DNS server.
  struct Setup {
    std::string resolver;
    std::vector<std::string> hosts;
  };
  const Setup setups[] = {
      {"", {"0.0.0.0", "0", "::", "::ffff:0.0.0.0"}},
      {dns.resolverSetting(), {"zero.test"}},
  };
  int tag = 0;
  for (const auto& s : setups) {
    const Ends e = startEnds("ends" + std::to_string(tag++), s.resolver);
    for (End end : {End::server, End::client}) {
      for (Path path : {Path::socks5, Path::http, Path::connect, Path::socks5UDP}) {
        for (const auto& host : s.hosts) {
          SCOPED_TRACE(std::string(nameOf(path)) + " to " + host + (end == End::server ? " (server)" : " (client)"));
          const int connections = *local.connections, datagrams = *local.datagrams;
          const std::string got = request(e, end, path, host, local.port(), allowed.port());
          EXPECT_EQ(*local.connections, connections) << got;
          EXPECT_EQ(*local.datagrams, datagrams) << got;
          expectRefused(path, got, "127.0.0.2:" + std::to_string(allowed.port()), refusal);
        }
      }
      // The end that refused says why.
      EXPECT_TRUE(e.refuser(end).waitLog(refusal, 10s)) << e.refuser(end).log();
    }
  }
}

// Each name is asked for afresh at every request, and the verdict is the
// one for the address it gives now: a name that first gave an allowed
// address, or none, and then gives a blocked one is refused.
TEST_F(DestinationRulesE2E, ANameIsJudgedByTheAddressItGivesEachTime) {
  ScriptedDNS dns(io);
  const Service blocked(io, "127.0.0.1", 0, "blocked");
  const Service allowed(io, "127.0.0.2", blocked.port(), "allowed");
  const std::uint16_t port = blocked.port();
  const std::string allowedSource = "127.0.0.2:" + std::to_string(port);
  const Ends e = startEnds("ends", dns.resolverSetting());

  int n = 0;
  for (End end : {End::server, End::client}) {
    for (Path path : {Path::socks5, Path::http, Path::connect, Path::socks5UDP}) {
      for (const bool firstResolves : {true, false}) {
        const std::string name = "changing-" + std::to_string(n++) + ".test";
        SCOPED_TRACE(std::string(nameOf(path)) + " to " + name + (end == End::server ? " (server)" : " (client)") +
                     (firstResolves ? ", first 127.0.0.2" : ", first no such name"));
        dns.set(name, firstResolves ? "127.0.0.2" : "");
        const std::string first = request(e, end, path, name, port, port);
        if (firstResolves) {
          switch (path) {
            case Path::socks5:
              EXPECT_EQ(first, "SOCKS5 reply 0");
              break;
            case Path::http:
            case Path::connect:
              EXPECT_TRUE(has(first, "\r\n\r\nallowed")) << first;
              break;
            case Path::socks5UDP:
              EXPECT_EQ(first, allowedSource + "|udp");
              break;
          }
        } else {
          expectRefused(path, first, allowedSource);
        }

        dns.set(name, "127.0.0.1");
        const int connections = *blocked.connections, datagrams = *blocked.datagrams;
        const std::string second = request(e, end, path, name, port, port);
        expectRefused(path, second, allowedSource, "blocked by ACL");
        EXPECT_EQ(*blocked.connections, connections) << second;
        EXPECT_EQ(*blocked.datagrams, datagrams) << second;
      }
    }
  }
}

}  // namespace
