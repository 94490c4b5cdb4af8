// The certificate manager against a real ACME server (pebble) on loopback:
// both challenge kinds, refusals, reuse of stored certificates and renewal.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "acme/manager.h"
#include "acme/storage.h"
#include "file_text.h"
#include "io_runner.h"
#include "pebble.h"
#include "self_signed.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using acme_test::Pebble;
using acme_test::PebbleOptions;

constexpr const char* domain = "a.velmoric.test";

// The chain's leaf verifies against the root for the name.
std::string verifyChain(const std::string& chainPEM, const std::string& rootPEM, const std::string& name) {
  // Reads certificates one after another until PEM_read_bio_X509 returns null, so text after the
  // last block is ignored; the caller owns and frees each X509 returned.
  auto certs = [](const std::string& pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(bio);
    return out;
  };
  auto chain = certs(chainPEM);
  auto roots = certs(rootPEM);
  // A non-empty message here makes the callers' comparison with "" fail, the same as a
  // verification error would.
  if (chain.empty() || roots.empty()) return "no certificates";
  X509_STORE* store = X509_STORE_new();
  // Every certificate in rootPEM becomes a trust anchor.
  for (X509* r : roots) X509_STORE_add_cert(store, r);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Entry 0 is taken as the leaf and the rest only as untrusted intermediates, so the chain must
  // list the leaf first.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0], untrusted);
  // With the host set, a valid chain issued for another name still fails verification.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), name.c_str(), 0);
  // Success is the empty string; a failure gives OpenSSL's text for the error code, which shows up
  // in the test output.
  std::string result = X509_verify_cert(ctx) == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  // sk_X509_free releases only the stack; the certificates in it are freed through chain below.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509* c : chain) X509_free(c);
  for (X509* r : roots) X509_free(r);
  return result;
}

// Returns only the permission bits, or 0 when stat fails, so a missing file fails a 0600
// expectation instead of passing.
unsigned mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class ACMEManagerTest : public ::testing::Test {
 protected:
  // All managers share storage_, so a later manager finds what an earlier one stored; each is kept
  // so TearDown can stop it.
  std::shared_ptr<acme::Manager> manager(const Pebble& pebble, acme::ResponderOptions r,
                                         std::vector<std::string> domains = {domain}) {
    acme::ManagerConfig cfg;
    cfg.domains = std::move(domains);
    cfg.email = "admin@velmoric.test";
    cfg.responders = r;
    cfg.directoryURL = pebble.directoryURL();
    cfg.rootsFile = pebble.tlsRootsFile();
    cfg.storageRoot = storage_.path().string();
    auto m = acme::Manager::create(io_.executor(), std::move(cfg));
    managers_.push_back(m);
    return m;
  }

  // Runs one manage() call on the test's IO runner with a 180 s limit.
  base::Error manage(const std::shared_ptr<acme::Manager>& m) { return io_.run(m->manage(), 180s); }

  // Stops every manager before storage_ and io_ are destroyed with the fixture.
  void TearDown() override {
    for (auto& m : managers_) m->stop();
  }

  testing_support::TempDir storage_;
  testing_support::IORunner io_;
  std::vector<std::shared_ptr<acme::Manager>> managers_;
};

// With one challenge switched off, pebble's port for that kind leads
// nowhere: a switch that were ignored would fail the order.
TEST_F(ACMEManagerTest, ObtainsThroughEitherChallengeWithTheOtherOff) {
  struct Case {
    const char* name;
    bool disableHTTP;
    bool disableTLSALPN;
    bool httpPortTaken;  // by another program: TLS-ALPN-01 must step in
  } cases[] = {{"http-01", false, true, false},
               {"tls-alpn-01", true, false, false},
               {"http-01 port taken, tls-alpn-01", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes fresh ports, since the previous case's pebble and responders may still have
    // used the old ones.
    std::uint16_t httpPort = testing_support::freePort(), tlsPort = testing_support::freePort();
    boost::asio::io_context blockIO;
    boost::asio::ip::tcp::acceptor blocker(blockIO);
    // Holding the HTTP port here keeps the manager's HTTP-01 responder from binding it, so only
    // TLS-ALPN-01 can validate.
    if (c.httpPortTaken) {
      blocker = boost::asio::ip::tcp::acceptor(
          blockIO, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), httpPort));
    }
    PebbleOptions po;
    // A disabled challenge gets port 0, which pebble turns into a free port nobody listens on, so
    // it cannot succeed by accident.
    po.httpPort = c.disableHTTP ? 0 : httpPort;
    po.tlsPort = c.disableTLSALPN ? 0 : tlsPort;
    Pebble pebble(po);
    ASSERT_EQ(pebble.startError(), "");
    auto m = manager(pebble, {c.disableHTTP, c.disableTLSALPN, httpPort, tlsPort});
    base::Error err = manage(m);
    ASSERT_FALSE(err.failed()) << err.text() << "\n" << pebble.output();
    auto certs = m->certificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(verifyChain(certs[0].chainPEM, testing_support::readText(pebble.issuerRootFile()), domain), "");

    acme::Storage s(storage_.path().string(), pebble.directoryURL());
    // Both private keys must be readable by the owner alone.
    EXPECT_EQ(mode(s.keyPath(domain)), 0600u);
    EXPECT_EQ(mode(s.accountKeyPath()), 0600u);
    // The stored certificate file holds exactly the chain the manager serves.
    EXPECT_EQ(testing_support::readText(s.certPath(domain)), certs[0].chainPEM);
  }
}

TEST_F(ACMEManagerTest, RefusalIsReturned) {
  struct Case {
    const char* name;
    std::string domain;
    bool validatable;  // pebble's challenge ports are ours
    const char* expect;
  } cases[] = {
      {"a name pebble will not issue for", acme_test::blockedDomain, true, "rejectedIdentifier"},
      {"a validation that cannot reach us", domain, false, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t httpPort = testing_support::freePort(), tlsPort = testing_support::freePort();
    PebbleOptions po;
    // Left at zeros, pebble validates on ports nobody listens on, while the manager listens on
    // httpPort and tlsPort, so every challenge fails as invalid.
    if (c.validatable) po = {httpPort, tlsPort, 0s};
    Pebble pebble(po);
    ASSERT_EQ(pebble.startError(), "");
    auto m = manager(pebble, {false, false, httpPort, tlsPort}, {c.domain});
    base::Error err = manage(m);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find(c.expect), std::string::npos) << err.text();
    // The error must also name the domain it is about.
    EXPECT_NE(err.text().find(c.domain), std::string::npos) << err.text();
    EXPECT_TRUE(m->certificates().empty());
  }
}

TEST_F(ACMEManagerTest, RestartReusesStoredCertificateWithoutNewOrder) {
  std::uint16_t httpPort = testing_support::freePort(), tlsPort = testing_support::freePort();
  Pebble pebble({httpPort, tlsPort, 0s});
  ASSERT_EQ(pebble.startError(), "");
  auto first = manager(pebble, {false, false, httpPort, tlsPort});
  ASSERT_FALSE(manage(first).failed());
  // orders() counts "Added order" lines in pebble's log, so it only grows.
  ASSERT_EQ(pebble.orders(), 1);

  auto second = manager(pebble, {false, false, httpPort, tlsPort});
  base::Error err = manage(second);
  ASSERT_FALSE(err.failed()) << err.text();
  // Still one order: the second manager served the stored pair instead of ordering.
  EXPECT_EQ(pebble.orders(), 1);
  ASSERT_EQ(second->certificates().size(), 1u);
  EXPECT_EQ(second->certificates()[0].info.serial, first->certificates()[0].info.serial);

  // A damaged stored pair is replaced by a new order.
  acme::Storage s(storage_.path().string(), pebble.directoryURL());
  // An unreadable key makes the stored pair unusable, so the third manager must order again.
  testing_support::writeText(s.keyPath(domain), "not a key");
  auto third = manager(pebble, {false, false, httpPort, tlsPort});
  ASSERT_FALSE(manage(third).failed());
  EXPECT_EQ(pebble.orders(), 2);
  EXPECT_NE(third->certificates()[0].info.serial, first->certificates()[0].info.serial);
}

TEST_F(ACMEManagerTest, RenewsInTheBackgroundWhenAThirdOfTheLifetimeIsLeft) {
  std::uint16_t httpPort = testing_support::freePort(), tlsPort = testing_support::freePort();
  // Renewal falls due 20 s after issue.
  Pebble pebble({httpPort, tlsPort, 30s});
  ASSERT_EQ(pebble.startError(), "");
  auto m = manager(pebble, {false, false, httpPort, tlsPort});
  // onChange may fire more than once; call_once keeps a second set_value from throwing
  // std::future_error.
  auto renewed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  m->onChange([renewed, once] { std::call_once(*once, [&] { renewed->set_value(); }); });
  ASSERT_FALSE(manage(m).failed());
  auto before = m->certificates()[0];
  // A third of the 30 s lifetime is 10 s; allowing renewal at 9 s before expiry leaves a second of
  // slack.
  EXPECT_LE(acme::renewalTime(before.info), before.info.notAfter - 9s);

  // Waits for the first reported change, which the renewal is expected to trigger.
  ASSERT_EQ(renewed->get_future().wait_for(120s), std::future_status::ready) << pebble.output();
  auto after = m->certificates()[0];
  EXPECT_NE(after.info.serial, before.info.serial);
  // The renewed certificate ends no earlier than the one it replaces.
  EXPECT_GE(after.info.notAfter, before.info.notAfter);
  acme::Storage s(storage_.path().string(), pebble.directoryURL());
  EXPECT_EQ(testing_support::readText(s.certPath(domain)), after.chainPEM);
}

// An authority that takes connections and never answers; reports when the
// first connection is opened and when its client closes it.
struct SilentAuthority {
  // Filled in after binding port 0, from the port the system picked.
  std::uint16_t port = 0;
  std::promise<void> opened, closed;
};

// Accepts one connection only and reads until an error (end of stream or reset), then reports the
// close.
base::Task<void> serveSilently(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc,
                               std::shared_ptr<SilentAuthority> a) {
  namespace asio = boost::asio;
  // as_tuple hands back the error instead of throwing inside the coroutine.
  auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  // A failed accept sets neither promise, so the test's waits time out.
  if (ec) co_return;
  a->opened.set_value();
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  a->closed.set_value();
}

// A stored certificate that is due for renewal makes the manager renew at
// once, and the renewal hangs on an authority that never answers: stop()
// must end it there, not leave it talking to the authority after returning.
TEST_F(ACMEManagerTest, StopEndsARenewalUnderWayAndClosesItsConnection) {
  namespace asio = boost::asio;
  auto authority = std::make_shared<SilentAuthority>();
  // Port 0 lets the system choose a free loopback port.
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(io_.context(),
                                                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  authority->port = acc->local_endpoint().port();
  // Detached on io_'s context, the same one the manager runs on.
  asio::co_spawn(io_.context(), serveSilently(acc, authority), asio::detached);
  auto opened = authority->opened.get_future();
  auto closed = authority->closed.get_future();

  acme::ManagerConfig cfg;
  cfg.domains = {domain};
  cfg.directoryURL = "https://127.0.0.1:" + std::to_string(authority->port) + "/dir";
  cfg.storageRoot = storage_.path().string();
  // Two thirds of its lifetime are over: due now, valid for a day more.
  auto pair = testing_support::selfSigned(std::string("DNS:") + domain, -48h, 24h);
  acme::Storage s(cfg.storageRoot, cfg.directoryURL);
  ASSERT_FALSE(acme::Storage::write(s.certPath(domain), pair.certPEM, false).failed());
  ASSERT_FALSE(acme::Storage::write(s.keyPath(domain), pair.keyPEM, true).failed());

  auto m = acme::Manager::create(io_.executor(), std::move(cfg));
  managers_.push_back(m);
  std::atomic<int> changes{0};
  m->onChange([&changes] { ++changes; });
  // manage() succeeds from the stored certificate; the renewal runs after it returns.
  ASSERT_FALSE(manage(m).failed());
  ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << "the renewal never reached the authority";

  // stop() runs on its own thread, so a stop that never returns fails the 60 s wait instead of
  // hanging the test.
  auto stopped = std::async(std::launch::async, [m] { m->stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  // The request limit is far longer than this wait: only the stop closes it.
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  // The interrupted renewal must not report a change.
  EXPECT_EQ(changes.load(), 0);
  // The stored certificate is still the one served after the stop.
  EXPECT_EQ(m->certificates().size(), 1u);
}

}  // namespace
