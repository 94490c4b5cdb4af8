// The loader behind a real QUIC listener: new handshakes present whatever
// pair is in service.
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "../quic/fixture.h"
#include "cmd/certs/keypair_loader.h"

namespace {

namespace fs = std::filesystem;
using namespace quic::test;

using testing_support::writeText;

struct Files {
  fs::path dir;
  Files() {
    char tmpl[] = "/tmp/velmoric-certs-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    for (const char* name : {"a", "b"}) {
      auto cmd = fmt::format(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN={0} "
          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {1}/{0}.key -out {1}/{0}.crt >/dev/null 2>&1",
          name, dir.string());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
  }
  ~Files() { fs::remove_all(dir); }
  std::string ca(const char* name) const { return (dir / (std::string(name) + ".crt")).string(); }
  std::string pem(const char* name, const char* ext) const { return readText(dir / (std::string(name) + ext)); }
};

// Whether a client trusting only caFile completes a handshake.
bool handshakes(Loop& loop, const quic::ServerTLSConfig& tls, const std::string& caFile) {
  auto err = loop.run([&]() -> base::Task<base::Error> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = udp(ex), cpc = udp(ex);
    auto l = quic::listen(ex, spc, tls, testConfig());
    if (!l) co_return l.error();
    auto ctls = clientTLS();
    ctls.caFile = caFile;
    auto c = co_await quic::dial(cpc, spc->localAddr(), kHost, ctls, testConfig());
    (*l)->close();
    spc->close();
    cpc->close();
    if (!c) co_return c.error();
    (*c)->closeWithError(0, "");
    co_return base::Error{};
  }());
  return err.ok();
}

TEST(KeypairOverQUIC, NewHandshakesPresentTheReloadedPair) {
  Files f;
  auto certPath = (f.dir / "cert.pem").string(), keyPath = (f.dir / "key.pem").string();
  writeText(certPath, f.pem("a", ".crt"));
  writeText(keyPath, f.pem("a", ".key"));
  Loop loop;
  std::atomic<int> failed{0};
  auto loader = certs::newKeypairLoader(loop.ex(), certPath, keyPath, [&](const certs::LoaderRecord& r) {
    if (r.message == "Failed to reload keypair") ++failed;
  });
  ASSERT_TRUE(loader) << loader.error().text();
  quic::ServerTLSConfig tls{kAlpn, (*loader)->getCertificateFunc()};
  EXPECT_TRUE(handshakes(loop, tls, f.ca("a")));
  EXPECT_FALSE(handshakes(loop, tls, f.ca("b")));

  writeText(certPath, f.pem("b", ".crt"));
  writeText(keyPath, f.pem("b", ".key"));
  for (int i = 0; i < 200 && (*loader)->current()->certChainPEM != f.pem("b", ".crt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(handshakes(loop, tls, f.ca("b")));
  EXPECT_FALSE(handshakes(loop, tls, f.ca("a")));

  // A broken key is refused and the pair in service stays.
  writeText(keyPath, "not a key");
  for (int i = 0; i < 200 && failed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(handshakes(loop, tls, f.ca("b")));
  (*loader)->stop();
}

}  // namespace
