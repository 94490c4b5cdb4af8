// The DNS clients against real servers on loopback.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <variant>

#include "base/serialised.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "dns_servers.h"
#include "io_runner.h"
#include "self_signed.h"

namespace {

namespace asio = boost::asio;
using base::Result;
using dns_test::TestCert;
using namespace std::chrono_literals;

// Keeps the resolver's order, so comparisons also check that IPv4 addresses come before IPv6 ones.
std::vector<std::string> texts(const std::vector<net::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// One temporary directory, certificate and unbound serve the whole suite: they are created in
// SetUpTestSuite and deleted in reverse order. Each test gets its own IORunner. Unbound's log
// accumulates across tests, so a test that counts queries asks for names that no other test asks
// for.
class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    cert_ = new TestCert(dns_test::makeCert(*dir_));
    unbound_ = new dns_test::Unbound(*dir_, *cert_);
  }
  static void TearDownTestSuite() {
    delete unbound_;
    delete cert_;
    delete dir_;
  }

  // The CA file is the self-signed test certificate itself; name is the name the client checks the
  // server's certificate against.
  dns::TLSOptions tls(std::string name = "dns.test") const { return {std::move(name), cert_->certFile}; }

  // A resolver over the transport, with or without the cache, reading no
  // hosts file.
  std::shared_ptr<dns::Resolver> resolver(std::unique_ptr<dns::Transport> t, bool cached = true,
                                          base::Duration timeout = dns::Client::defaultTimeout) {
    // The Client sends over the transport with the given timeout, and when cached is set the Cache
    // sits in front of it. The empty string passed as the hosts path means no hosts file is read.
    std::shared_ptr<dns::Querier> q = std::make_shared<dns::Client>(std::move(t), timeout);
    if (cached) q = std::make_shared<dns::Cache>(q);
    return std::make_shared<dns::Resolver>(q, "");
  }

  // Runs the lookup coroutine on io_ until it finishes.
  Result<std::vector<net::IPAddr>> lookup(dns::Resolver& r, std::string host) {
    return io_.run(r.lookupIPAddr(std::move(host)));
  }

  static testing_support::TempDir* dir_;
  static TestCert* cert_;
  static dns_test::Unbound* unbound_;
  testing_support::IORunner io_;
};

testing_support::TempDir* ExchangeTest::dir_ = nullptr;
TestCert* ExchangeTest::cert_ = nullptr;
dns_test::Unbound* ExchangeTest::unbound_ = nullptr;

// Each case builds a fresh transport and an uncached resolver, so every lookup reaches the server.
// "V6.Test." checks that case and a final dot do not matter.
TEST_F(ExchangeTest, EveryTransportAnswersFromItsServer) {
  dns_test::DohResponder doh(io_, *cert_, unbound_->plain());
  dns_test::DoqResponder doq(*cert_, unbound_->plain());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<dns::Transport>()> make;
  };
  // TLS and HTTPS check the certificate against dns.test, while QUIC dials doq.addr() directly.
  const std::vector<Case> cases{
      {"udp", [&] { return dns::newUDPTransport(unbound_->plain()); }},
      {"tcp", [&] { return dns::newTCPTransport(unbound_->plain()); }},
      {"tls", [&] { return dns::newTLSTransport(unbound_->tls(), tls()).value(); }},
      {"https", [&] { return dns::newHTTPSTransport(doh.url("/dns-query"), doh.addr(), tls()).value(); }},
      {"quic", [&] { return dns::newQUICTransport(doq.addr(), tls()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolver(c.make(), false);
    auto both = lookup(*r, "a.test");
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(texts(*both), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    auto v6 = lookup(*r, "V6.Test.");
    ASSERT_TRUE(v6) << v6.error().text();
    EXPECT_EQ(texts(*v6), std::vector<std::string>{"2001:db8::6"});
    auto nx = lookup(*r, "nx.test");
    ASSERT_FALSE(nx);
    // NXDOMAIN from the static zone becomes "no such host", whereas the refusal for a name outside
    // it becomes "server misbehaving".
    EXPECT_EQ(nx.error().text(), "lookup nx.test: no such host");
    // Outside the zone the server refuses: still no answer from anywhere else.
    auto refused = lookup(*r, "example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "lookup example.com: server misbehaving");
  }
  // Both kinds send message ID 0; QUIC keeps one connection, a stream per
  // query.
  EXPECT_GT(doh.requests, 0);
  EXPECT_EQ(doh.nonZeroIDs, 0);
  EXPECT_EQ(doq.connections(), 1);
  // Four lookups, each asking A and AAAA, give 8 streams on the one QUIC connection.
  EXPECT_EQ(doq.streams(), 8);
  EXPECT_EQ(doq.nonZeroIDs(), 0);
}

// Uses the cached resolver, which makes no difference here; getting all 120 addresses shows the
// lookup obtained the complete answer rather than a truncated one.
TEST_F(ExchangeTest, TruncatedUDPAnswerIsAskedAgainOverTCP) {
  auto r = resolver(dns::newUDPTransport(unbound_->plain()));
  auto big = lookup(*r, "big.test");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->size(), 120u);
}

TEST_F(ExchangeTest, SecureTransportsCheckTheServersCertificate) {
  dns_test::DohResponder doh(io_, *cert_, unbound_->plain());
  dns_test::DoqResponder doq(*cert_, unbound_->plain());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<dns::Transport>(dns::TLSOptions)> make;
  };
  const std::vector<Case> cases{
      {"tls", [&](dns::TLSOptions o) { return dns::newTLSTransport(unbound_->tls(), o).value(); }},
      {"https",
       [&](dns::TLSOptions o) { return dns::newHTTPSTransport(doh.url("/dns-query"), doh.addr(), o).value(); }},
      {"quic", [&](dns::TLSOptions o) { return dns::newQUICTransport(doq.addr(), o); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Issued for another name; then trusted by nobody (the system's store).
    for (auto opts : {tls("other.test"), dns::TLSOptions{"dns.test", ""}}) {
      auto r = resolver(c.make(opts), false);
      auto a = lookup(*r, "a.test");
      EXPECT_FALSE(a);
    }
    auto byAddress = resolver(c.make(tls("127.0.0.1")), false);
    auto a = lookup(*byAddress, "a.test");
    EXPECT_TRUE(a) << a.error().text();
  }
  // Only the third resolver of the QUIC case looked anything up: 1 lookup × 2 queries = 2 streams,
  // so the failed handshakes opened none.
  EXPECT_EQ(doq.streams(), 2);  // only the trusted connection carried queries
}

// Both TLS transports say why a certificate was refused, in OpenSSL's words.
TEST_F(ExchangeTest, CertificateFailuresNameTheirReason) {
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  // Valid from 48 hours ago until 24 hours ago, so it has already expired.
  const auto expired = testing_support::selfSigned("DNS:dns.test,IP:127.0.0.1", -48h, -24h);
  const TestCert expiredCert{dir_->file("expired.pem"), dir_->file("expired-key.pem")};
  write(expiredCert.certFile, expired.certPEM);
  write(expiredCert.keyFile, expired.keyPEM);
  // Currently valid, but it is not in the CA file that tls() names.
  const auto stranger = testing_support::selfSigned("DNS:dns.test,IP:127.0.0.1", -1h, 24h);
  const TestCert strangerCert{dir_->file("stranger.pem"), dir_->file("stranger-key.pem")};
  write(strangerCert.certFile, stranger.certPEM);
  write(strangerCert.keyFile, stranger.keyPEM);
  struct Case {
    const char* name;
    const TestCert* presented;
    dns::TLSOptions trust;
    const char* reason;
  };
  // The expired case trusts its own certificate, so the only remaining failure is the expiry.
  const std::vector<Case> cases{
      {"issued for another name", cert_, tls("other.test"), "hostname mismatch"},
      {"expired", &expiredCert, {"dns.test", expiredCert.certFile}, "certificate has expired"},
      {"self-signed and trusted by nobody", &strangerCert, tls(), "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its TLS listener serves the DNS over TLS client as well: the
    // handshake is as far as either gets.
    dns_test::DohResponder server(io_, *c.presented, unbound_->plain());
    // Points DNS over TLS at the HTTPS responder's port; both transports fail during the
    // handshake, before any DNS is sent.
    auto overTLS = resolver(dns::newTLSTransport(server.addr(), c.trust).value(), false);
    auto overHTTPS = resolver(dns::newHTTPSTransport(server.url("/dns-query"), server.addr(), c.trust).value(), false);
    for (auto* r : {&overTLS, &overHTTPS}) {
      auto a = lookup(**r, "a.test");
      ASSERT_FALSE(a);
      // Only a substring is matched, so text that either transport adds around the reason does not
      // matter.
      EXPECT_NE(a.error().text().find(std::string("tls: failed to verify certificate: ") + c.reason), std::string::npos)
          << a.error().text();
    }
  }
}

TEST_F(ExchangeTest, HTTPSAnswersAreCheckedByStatusTypeAndSize) {
  dns_test::DohResponder doh(io_, *cert_, unbound_->plain());
  // Parameters of the media type say nothing about the body's format.
  auto withParameters = resolver(dns::newHTTPSTransport(doh.url("/with-parameters"), doh.addr(), tls()).value(), false);
  auto a = lookup(*withParameters, "a.test");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));

  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/status500", "DNS over HTTPS server answered with status 500"},
           {"/huge", "DNS answer too large"},
           {"/text-plain", "DNS over HTTPS answer is not application/dns-message"}}) {
    SCOPED_TRACE(path);
    auto r = resolver(dns::newHTTPSTransport(doh.url(path), doh.addr(), tls()).value(), false);
    auto failed = lookup(*r, "a.test");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "lookup a.test: " + text);
  }
}

// Datagrams from the server's address that answer no question of ours: a
// late answer to another query, a forgery, noise.
std::vector<std::uint8_t> withOtherID(const std::vector<std::uint8_t>& q) {
  return dns_test::answerTo(q, [](void* p) {
    auto* pkt = static_cast<ldns_pkt*>(p);
    ldns_pkt_set_id(pkt, ldns_pkt_id(pkt) + 1);
  });
}

// Only the question is renamed, to elsewhere.test.; the answer record added earlier still names
// the asked host. The old owner is freed after being replaced.
std::vector<std::uint8_t> forOtherName(const std::vector<std::uint8_t>& q) {
  return dns_test::answerTo(q, [](void* p) {
    ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(static_cast<ldns_pkt*>(p)), 0);
    ldns_rdf* old = ldns_rr_owner(asked);
    ldns_rr_set_owner(asked, ldns_dname_new_frm_str("elsewhere.test."));
    ldns_rdf_deep_free(old);
  });
}

// Each case uses a fresh RogueUDP and resolver, so no cached answer carries over between cases.
TEST_F(ExchangeTest, UDPPassesOverStrayDatagramsUntilTheAnswerOrTheDeadline) {
  using Datagram = dns_test::RogueUDP::Datagram;
  struct Case {
    const char* name;
    std::function<Datagram(const Datagram&)> stray;
  };
  const std::vector<Case> cases{
      {"another ID", withOtherID},
      {"another question", forOtherName},
      {"not DNS",
       [](const Datagram&) {
         return Datagram{1, 2, 3};
       }},
      {"the query sent back", [](const Datagram& q) { return q; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stray one arrives first; the answer after it is taken.
    dns_test::RogueUDP rogue(io_, [&](const Datagram& q) {
      return std::vector<Datagram>{c.stray(q), dns_test::answerTo(q)};
    });
    auto r = resolver(dns::newUDPTransport(rogue.addr()));
    auto a = lookup(*r, "a.test");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(texts(*a), std::vector<std::string>{"192.0.2.99"});

    // Alone it is no answer either: the lookup waits for its deadline.
    dns_test::RogueUDP strayOnly(io_, [&](const Datagram& q) { return std::vector<Datagram>{c.stray(q), c.stray(q)}; });
    auto waited = resolver(dns::newUDPTransport(strayOnly.addr()), false, 500ms);
    auto none = lookup(*waited, "a.test");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "lookup a.test: " + base::timeout().text());
  }
}

// Waits (bounded) until the condition holds.
base::Task<void> until(std::function<bool()> holds) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !holds(); ++i) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Looks the host up until the condition holds, then stops waiting for it.
base::Task<void> lookUpUntil(dns::Resolver& r, std::string host, std::function<bool()> holds) {
  using namespace asio::experimental::awaitable_operators;
  co_await base::serialised(base::Task<std::variant<base::Result<std::vector<net::IPAddr>>, std::monostate>>(
      r.lookupIPAddr(std::move(host)) || until(std::move(holds))));
}

// A server that never answers, and a time-out of a minute: a caller that
// goes (a client that disconnects) ends the exchange at once, not when the
// time-out runs out.
TEST_F(ExchangeTest, UDPExchangeEndsWhenItsCallerGoes) {
  std::atomic<int> queries{0};
  // Counts every datagram received and never replies.
  dns_test::RogueUDP silent(io_, [&](const dns_test::RogueUDP::Datagram&) {
    ++queries;
    return std::vector<dns_test::RogueUDP::Datagram>{};
  });
  auto r = resolver(dns::newUDPTransport(silent.addr()), false, 60s);
  const auto start = std::chrono::steady_clock::now();
  // Two queries, A and AAAA, mean both were sent; the lookup is then abandoned. Exactly 2 and well
  // under 20 s show that nothing was resent and nobody waited for the 60-second timeout.
  io_.run(lookUpUntil(*r, "a.test", [&] { return queries >= 2; }), 30s);
  EXPECT_EQ(queries, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Three lookups of each name, with the cached resolver, must reach unbound only twice per name.
// Both names are used only here, so the log counts are this test's alone.
TEST_F(ExchangeTest, CacheSendsNothingForAnswersItHolds) {
  auto r = resolver(dns::newUDPTransport(unbound_->plain()));
  // cached.test has an address and no IPv6 one, nx2.test is NXDOMAIN: each
  // is asked once for A and once for AAAA, however often it is looked up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lookup(*r, "cached.test"));
    EXPECT_FALSE(lookup(*r, "nx2.test"));
  }
  EXPECT_EQ(unbound_->queriesFor("cached.test."), 2) << unbound_->log();
  EXPECT_EQ(unbound_->queriesFor("nx2.test."), 2) << unbound_->log();
}

TEST_F(ExchangeTest, HostsFileComesFirstAndLiteralsNeedNoServer) {
  testing_support::TempDir dir;
  const std::string hosts = dir.file("hosts");
  // Exercises a comment line, a trailing comment, a mixed-case name with an alias, and a second
  // entry for the same name that is a scoped IPv6 address.
  std::ofstream(hosts) << "# comment\n127.0.0.1 localhost\n192.0.2.40 Pinned.Test alias # trailing\n"
                          "fe80::1%lo pinned.test\n";
  // An uncached Client reading the hosts file, so a zero query count shows that the hosts file
  // answered on its own.
  auto client = std::make_shared<dns::Client>(dns::newUDPTransport(unbound_->plain()));
  dns::Resolver r(client, hosts);
  auto pinned = io_.run(r.lookupIPAddr("pinned.test"));
  ASSERT_TRUE(pinned) << pinned.error().text();
  // Both entries for the name are returned in file order, matched regardless of case.
  EXPECT_EQ(texts(*pinned), (std::vector<std::string>{"192.0.2.40", "fe80::1%lo"}));
  // A literal address, zone included, comes back as it is without any query.
  auto lit = io_.run(r.lookupIPAddr("fe80::2%lo"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(texts(*lit), std::vector<std::string>{"fe80::2%lo"});
  EXPECT_EQ(unbound_->queriesFor("pinned.test."), 0);
}

}  // namespace
