// Both executables on loopback with rules that block the host's own
// addresses: what the rules judge is the address each end connects to, for
// every entry point of the client and on both ends. Names come from a DNS
// server of the test's own whose answers the test changes.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/local_frames.h"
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

// The address getaddrinfo reads in a host without looking a name up: a
// literal in any of the forms the system resolver takes for one.
std::optional<asio::ip::address> numericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<asio::ip::address> out;
  if (res->ai_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, b.size());
    out = asio::ip::address_v4(b);
  } else if (res->ai_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, b.size());
    out = asio::ip::address_v6(b);
  }
  freeaddrinfo(res);
  return out;
}

// An outbound SOCKS5 server for the server executable, on 127.0.0.1:
// CONNECT and UDP ASSOCIATE without authentication. Like any SOCKS5 server
// it reads the host it is asked for with getaddrinfo, so a name that the
// system resolver takes for an address reaches that address. Only hosts it
// reads without a lookup are served (others are unreachable), so that it
// never asks a DNS server beyond this host. It keeps each host it is asked
// for.
VELMORIC_LOCAL_FRAMES_BEGIN
class OutboundSOCKS5 {
 public:
  explicit OutboundSOCKS5(IORunner& io)
      : state_(std::make_shared<State>()), acceptor_(std::make_shared<tcp::acceptor>(io.context())) {
    acceptor_->open(tcp::v4());
    acceptor_->bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_->listen();
    asio::co_spawn(io.context(), accept(acceptor_, state_), asio::detached);
  }
  ~OutboundSOCKS5() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  // The server's setting.
  std::string setting() const {
    return "socks5_outbound: { server: '127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()) + "' }";
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> asked;

    // Where a request's host leads: the address getaddrinfo reads in it.
    std::optional<asio::ip::address> resolve(const std::string& host) {
      {
        std::lock_guard lock(mu);
        asked.push_back(host);
      }
      return numericHost(host);
    }
  };
  using Bytes = std::vector<std::uint8_t>;

  // DST.ADDR as text at buf (ATYP first); its length in *used, 0 when it
  // does not fit in n bytes.
  static std::string hostAt(const std::uint8_t* buf, std::size_t n, std::size_t* used) {
    *used = 0;
    if (n >= 5 && buf[0] == socks5::atypIPv4) {
      *used = 5;
      return asio::ip::address_v4({buf[1], buf[2], buf[3], buf[4]}).to_string();
    }
    if (n >= 17 && buf[0] == socks5::atypIPv6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), buf + 1, 16);
      *used = 17;
      return asio::ip::address_v6(b).to_string();
    }
    if (n >= 2 && buf[0] == socks5::atypDomain && n >= 2u + buf[1]) {
      *used = 2u + buf[1];
      return std::string(buf + 2, buf + 2 + buf[1]);
    }
    return {};
  }

  // A reply naming an IPv4 address and port: VER REP RSV ATYP BND.ADDR
  // BND.PORT, which is also the header of a relayed datagram once its first
  // two bytes are 0.
  static Bytes reply(std::uint8_t rep, const asio::ip::udp::endpoint& bound) {
    Bytes out{5, rep, 0, socks5::atypIPv4};
    const auto a = bound.address().to_v4().to_bytes();
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(bound.port() & 0xFF));
    return out;
  }

  static base::Task<void> accept(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(a->get_executor(), serve(std::make_shared<tcp::socket>(std::move(s)), st), asio::detached);
    }
  }

  static base::Task<void> serve(std::shared_ptr<tcp::socket> s, std::shared_ptr<State> st) {
    std::array<std::uint8_t, 300> buf{};
    auto in = [&](std::size_t at, std::size_t n) { return asio::buffer(buf.data() + at, n); };
    auto [e1, n1] = co_await asio::async_read(*s, in(0, 2), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return;
    auto [e2, n2] = co_await asio::async_read(*s, in(0, buf[1]), asio::as_tuple(asio::use_awaitable));
    if (e2) co_return;
    const std::array<std::uint8_t, 2> noAuth{5, 0};
    co_await asio::async_write(*s, asio::buffer(noAuth), asio::as_tuple(asio::use_awaitable));
    // VER CMD RSV ATYP and the first byte of DST.ADDR, then the rest.
    auto [e3, n3] = co_await asio::async_read(*s, in(0, 5), asio::as_tuple(asio::use_awaitable));
    if (e3) co_return;
    std::size_t rest = std::size_t{buf[4]} + 2;
    if (buf[3] == socks5::atypIPv4) rest = 3 + 2;
    if (buf[3] == socks5::atypIPv6) rest = 15 + 2;
    auto [e4, n4] = co_await asio::async_read(*s, in(5, rest), asio::as_tuple(asio::use_awaitable));
    if (e4) co_return;
    std::size_t used = 0;
    const std::string host = hostAt(buf.data() + 3, 2 + rest, &used);
    if (used == 0) co_return;
    const auto port = static_cast<std::uint16_t>(buf[3 + used] << 8 | buf[4 + used]);
    if (buf[1] == socks5::cmdUDPAssociate) {
      co_await associate(s, st);
      co_return;
    }
    const auto ip = st->resolve(host);
    auto out = std::make_shared<tcp::socket>(s->get_executor());
    boost::system::error_code ec = asio::error::host_not_found;
    if (ip) std::tie(ec) = co_await out->async_connect({*ip, port}, asio::as_tuple(asio::use_awaitable));
    const Bytes answer = reply(ec ? socks5::repHostUnreachable : socks5::repSuccess, {asio::ip::address_v4(), 0});
    co_await asio::async_write(*s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s->get_executor(), copyBytes(out, s), asio::detached);
    co_await copyBytes(s, out);
  }

  // Copies until either side ends, then closes both.
  static base::Task<void> copyBytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] =
          co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  // One association: its relay socket lives as long as the control
  // connection. The first datagram to the relay names its client.
  static base::Task<void> associate(std::shared_ptr<tcp::socket> control, std::shared_ptr<State> st) {
    auto relay = std::make_shared<asio::ip::udp::socket>(control->get_executor());
    relay->open(asio::ip::udp::v4());
    relay->bind({asio::ip::make_address("127.0.0.1"), 0});
    const Bytes answer = reply(socks5::repSuccess, relay->local_endpoint());
    co_await asio::async_write(*control, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    asio::co_spawn(control->get_executor(), relayDatagrams(relay, st), asio::detached);
    std::array<char, 64> sink{};
    for (;;) {
      auto [ec, n] = co_await control->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    relay->close(ignored);
  }

  static base::Task<void> relayDatagrams(std::shared_ptr<asio::ip::udp::socket> relay, std::shared_ptr<State> st) {
    std::vector<std::uint8_t> buf(65536);
    std::optional<asio::ip::udp::endpoint> client;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await relay->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!client) client = from;
      if (from == *client) {
        // RSV RSV FRAG, then the destination and the payload.
        std::size_t used = 0;
        const std::string host = n > 3 && buf[2] == 0 ? hostAt(buf.data() + 3, n - 3, &used) : std::string();
        if (used == 0 || 3 + used + 2 > n) continue;
        const auto ip = st->resolve(host);
        if (!ip) continue;
        const auto port = static_cast<std::uint16_t>(buf[3 + used] << 8 | buf[4 + used]);
        co_await relay->async_send_to(asio::buffer(buf.data() + 5 + used, n - 5 - used), {*ip, port},
                                      asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // An answer for the client, from an IPv4 destination.
      Bytes wrapped = reply(0, from);
      wrapped[0] = wrapped[1] = 0;
      wrapped.insert(wrapped.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      co_await relay->async_send_to(asio::buffer(wrapped), *client, asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};
VELMORIC_LOCAL_FRAMES_END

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

// Whether the service counts a connection or a datagram beyond the counts
// given, within a while.
bool reachedSince(const Service& s, int connections, int datagrams) {
  for (int i = 0; i < 200; ++i) {
    if (*s.connections > connections || *s.datagrams > datagrams) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A host that the system resolver reads as an IPv4 address though it is
// not written as one ("127.1", "0x7f000001"...) is that address on both
// ends: the rules judge the address that whoever resolves the host after
// them will reach. Here that is, behind the server's rules, its outbound
// SOCKS5 server, and behind the client's, the server's system resolver;
// the ends' own resolvers know no such name.
TEST_F(DestinationRulesE2E, AddressesSpelledAsNamesAreJudgedAsTheseAddresses) {
  ScriptedDNS dns(io);
  const Service loopback(io, "127.0.0.1", 0, "loopback");
  const Service allowed(io, "127.0.0.2", loopback.port(), "allowed");
  const std::uint16_t port = loopback.port();
  const std::string allowedSource = "127.0.0.2:" + std::to_string(port);
  const OutboundSOCKS5 outbound(io);
  const std::string resolverKey = ", resolver: '" + dns.resolverSetting() + "'";
  struct Case {
    End end;
    Setup setup;
  };
  const Case setups[] = {
      {End::server, Setup{.serverSettings = resolverKey + ", " + outbound.setting()}},
      {End::client, Setup{.serverRules = "", .directRules = blocks, .clientSettings = resolverKey}},
  };
  const std::string spellings[] = {"127.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.0.1"};
  int tag = 0;
  for (const auto& s : setups) {
    const Ends e = startEnds("spelled" + std::to_string(tag++), s.setup);
    for (Path path : {Path::socks5, Path::http, Path::connect, Path::socks5UDP}) {
      for (const auto& host : spellings) {
        SCOPED_TRACE(std::string(nameOf(path)) + " to " + host + (s.end == End::server ? " (server)" : " (client)"));
        const int connections = *loopback.connections, datagrams = *loopback.datagrams;
        const std::string got = request(e, s.end, path, host, port, port);
        EXPECT_EQ(*loopback.connections, connections) << got;
        EXPECT_EQ(*loopback.datagrams, datagrams) << got;
        expectRefused(path, got, allowedSource, "blocked by ACL");
      }
      SCOPED_TRACE(std::string(nameOf(path)) + " to 0x7f000002" + (s.end == End::server ? " (server)" : " (client)"));
      const int connections = *allowed.connections, datagrams = *allowed.datagrams;
      const std::string got = request(e, s.end, path, "0x7f000002", port, port);
      EXPECT_TRUE(reachedSince(allowed, connections, datagrams)) << got;
    }
    // The records name the address too.
    EXPECT_TRUE(e.refuser(s.end).waitLog("[dst:127.0.0.1:" + std::to_string(port) + "] [action:Block]", 10s))
        << e.refuser(s.end).log();
    for (const auto* p : {e.server.get(), e.tunnelling.get(), e.direct.get()}) {
      for (const auto& host : spellings) EXPECT_FALSE(has(p->log(), "dst:" + host + ":")) << p->log();
    }
  }
  // Nothing reached the blocked service, also late.
  EXPECT_EQ(*loopback.connections, 0);
  EXPECT_EQ(*loopback.datagrams, 0);
  // The outbound server was handed the addresses themselves.
  EXPECT_FALSE(outbound.asked().empty());
  for (const auto& host : outbound.asked()) {
    const auto ip = numericHost(host);
    EXPECT_TRUE(ip && ip->to_string() == host) << host;
  }
}

// Resolvers fold letter case in ASCII only (RFC 4343), and so do the rules:
// a name with the KELVIN SIGN (U+212A) in place of a k is another name,
// which a rule for kk.test does not take. Both names are in a hosts file
// that the executables see, each in a mount namespace of its own, in place
// of the system's.
TEST_F(DestinationRulesE2E, RulesFoldLetterCaseAsResolversDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const Service loopback(io, "127.0.0.1", 0, "loopback");
  const Service allowed(io, "127.0.0.2", loopback.port(), "allowed");
  const std::uint16_t port = loopback.port();
  const std::string kelvin = "\xE2\x84\xAAk.test";
  writeText(dir.file("hosts"), "127.0.0.1 kk.test " + kelvin + "\n");
  const std::string rules = "direct domain kk.test\n" + std::string(blocks);
  const Setup setup{
      .serverRules = rules,
      .directRules = rules + "direct all\n",
      .prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /etc/hosts && exec \"$@\"", dir.file("hosts")},
  };
  const Ends e = startEnds("case", setup);
  for (End end : {End::server, End::client}) {
    // Not in an absolute-form URL, whose host is ASCII.
    for (Path path : {Path::socks5, Path::connect, Path::socks5UDP}) {
      SCOPED_TRACE(std::string(nameOf(path)) + (end == End::server ? " (server)" : " (client)"));
      int connections = *loopback.connections, datagrams = *loopback.datagrams;
      std::string got = request(e, end, path, kelvin, port, port);
      EXPECT_EQ(*loopback.connections, connections) << got;
      EXPECT_EQ(*loopback.datagrams, datagrams) << got;
      expectRefused(path, got, "127.0.0.2:" + std::to_string(port), "blocked by ACL");

      got = request(e, end, path, "KK.test", port, port);
      EXPECT_TRUE(reachedSince(loopback, connections, datagrams)) << got;
    }
  }
}

}  // namespace
