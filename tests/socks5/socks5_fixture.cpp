/*
 * Runs the SOCKS5 server under test on a free loopback port, each of its callbacks adding a line
 * to the shared event log, and gives tests a raw client: connect, send, reads with a deadline, and
 * the greeting and CONNECT exchanges. Rule engines come from rule text written to a temporary file
 * and loaded with a resolver that never leaves the machine. start must come first: connect dials
 * the port it chose.
 */
#include "socks5_fixture.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include "acl/load.h"
#include "utils/addr.h"

namespace socks5_test {

namespace asio = boost::asio;
using base::Error;
using namespace socks5;

namespace {

base::Task<base::Result<net::IPAddr>> resolveForTest(std::string host) {
  if (host == "unresolvable.test") co_return Error::New("no such host");
  // An IP literal resolves to itself; any other name other than unresolvable.test resolves to
  // 127.0.0.1.
  if (auto ip = utils::parseIP(host)) co_return net::IPAddr{*ip, ""};
  co_return net::IPAddr{asio::ip::make_address("127.0.0.1"), ""};
}

base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> noCountryDB() {
  co_return Error::New("no country database in these tests");
}

}  // namespace

std::shared_ptr<acl::Engine> ruleEngine(const std::string& rules) {
  // The counter gives each engine its own file, so engines made in one process never share rules.
  static std::atomic<int> n{0};
  auto path = testing_support::tempPath("rules-" + std::to_string(++n) + ".acl");
  std::ofstream(path) << rules;
  testing_support::IoRunner io(1);
  auto e = io.run(acl::LoadFromFile(path, resolveForTest, noCountryDB));
  EXPECT_TRUE(e.ok()) << e.error().text();
  // A load failure is recorded against the test and yields a null engine.
  return e.ok() ? *e : nullptr;
}

std::string describe(const Error& e) {
  // End of stream shows as EOF in the log, whatever text that error would carry.
  if (e == base::eof()) return "EOF";
  return e.text();
}

namespace {
base::Task<void> serve(std::shared_ptr<Server> s) { co_await s->ListenAndServe(); }
}  // namespace

std::uint16_t Socks5Test::start(Options o) {
  port = testing_support::freePort();
  AuthCallback auth;
  // With no auth option the callback stays empty.
  if (o.auth) auth = [](const std::string& u, const std::string& p) { return u == "alice" && p == "Secret"; };
  // The callbacks capture their own share of the log.
  auto l = log;
  auto s = io.run(NewServer(
      tunnel, &transport, o.host + ":" + std::to_string(port), auth, o.timeout, o.engine, o.disableUDP,
      [l](const net::Endpoint&, const std::string& dst, acl::Action a, const std::string& arg) {
        l->add("tcp req " + dst + " " + std::to_string(static_cast<int>(a)) + (arg.empty() ? "" : " " + arg));
      },
      [l](const net::Endpoint&, const std::string& dst, const Error& e) {
        l->add("tcp end " + dst + " " + describe(e));
      },
      [l](const net::Endpoint&) { l->add("udp assoc"); },
      [l](const net::Endpoint&, const Error& e) { l->add("udp end " + describe(e)); }));
  EXPECT_TRUE(s.ok()) << s.error().text();
  server = *s;
  // The server runs detached on the runner's context; the wait below keeps tests from dialling
  // before the port accepts.
  asio::co_spawn(io.context(), serve(server), asio::detached);
  EXPECT_TRUE(testing_support::waitTcpListening(port));
  return port;
}

std::shared_ptr<net::TcpConn> Socks5Test::connect() {
  auto c = io.run(net::dialTcp({asio::ip::make_address("127.0.0.1"), port}, std::chrono::seconds(5)));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

void Socks5Test::send(net::Conn& c, const Bytes& b) {
  auto r = io.run(c.write(b));
  EXPECT_FALSE(r.err) << r.err.text();
}

Bytes Socks5Test::readN(net::Conn& c, std::size_t n) {
  c.setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  Bytes out;
  Bytes buf(n);
  while (out.size() < n) {
    // Asks only for the bytes still missing, so any that follow stay unread in the connection.
    auto r = io.run(c.read(std::span(buf.data(), n - out.size())));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    // An error, the deadline or end of stream among them, ends the loop with whatever arrived so
    // far.
    if (r.err) break;
  }
  c.setReadDeadline(base::noDeadline);
  return out;
}

bool Socks5Test::closedByServer(net::Conn& c) {
  c.setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  Bytes buf(64);
  for (int i = 0; i < 100; ++i) {
    auto r = io.run(c.read(buf));
    // Data is read and dropped; an error other than a timeout counts as a close, while a timeout
    // or 100 reads that all return data count as open.
    if (r.err) return !base::isTimeout(r.err);
  }
  return false;
}

void Socks5Test::greet(net::Conn& c) {
  send(c, encodeMethods(Bytes{methodNoAuth}));
  EXPECT_EQ(readN(c, 2), (Bytes{5, 0}));
}

Bytes Socks5Test::connectTo(net::Conn& c, const Address& dst) {
  greet(c);
  send(c, encodeRequest(cmdConnect, dst));
  // Ten bytes: the reply carrying an IPv4 bound address.
  return readN(c, 10);
}

}  // namespace socks5_test
