/*
 * Builds the server's TLS settings from an ACME manager: acmeTLSConfig sets the manager up from
 * its arguments and the environment, waits for the first round of certificates, and returns a
 * callback that reads the current combined pair. The manager's change notice and that callback
 * share one Served value; the notice holds it only weakly, so once the settings are dropped later
 * notices do nothing.
 */
#include "cmd/acme.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "acme/manager.h"
#include "acme/storage.h"
#include "base/local_frames.h"
#include "cmd/build_info.h"

namespace cmd {

namespace {

const char* envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset and an empty variable both give fallback.
  return v && *v ? v : fallback;
}

// Every managed pair in one value: the first domain's in front, the others
// chosen by server name.
std::shared_ptr<const quic::CertifiedKey> combine(const std::vector<acme::ManagedCertificate>& certs) {
  // No certificates yields a null pointer, which the certificate callback then serves.
  if (certs.empty()) return nullptr;
  auto out = std::make_shared<quic::CertifiedKey>();
  out->certChainPEM = certs.front().chainPEM;
  out->keyPEM = certs.front().keyPEM;
  for (std::size_t i = 1; i < certs.size(); ++i) out->alternates.push_back({certs[i].chainPEM, certs[i].keyPEM});
  return out;
}

// What the certificate callback serves; replaced after each renewal.
struct Served {
  std::shared_ptr<acme::Manager> manager;
  std::atomic<std::shared_ptr<const quic::CertifiedKey>> current;
};

}  // namespace

std::string acmeDirectoryURL() {
  const char* v = std::getenv("VELMORIC_ACME_DIRECTORY");
  return v && *v ? std::string(v) : std::string(defaultACMEDirectory);
}

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<ACMETLS> acmeTLSConfig(std::vector<std::string> domains, std::string email, bool disableHTTP,
                                  bool disableTLSALPN, int altHTTPPort, int altTLSALPNPort) {
  acme::ManagerConfig cfg;
  cfg.domains = std::move(domains);
  cfg.email = std::move(email);
  cfg.responders = {disableHTTP, disableTLSALPN, altHTTPPort, altTLSALPNPort};
  cfg.directoryURL = acmeDirectoryURL();
  cfg.rootsFile = envOr("VELMORIC_ACME_ROOTS", "");
  cfg.storageRoot = acme::defaultStorage();

  auto served = std::make_shared<Served>();
  served->manager = acme::Manager::create(co_await boost::asio::this_coro::executor, std::move(cfg));
  std::weak_ptr<Served> weak = served;
  served->manager->onChange([weak] {
    if (auto s = weak.lock()) s->current.store(combine(s->manager->certificates()));
  });

  ACMETLS out;
  out.err = co_await served->manager->manage();
  // Stored here as well, so the settings serve what manage() left even when no change notice came,
  // and even when it returned an error.
  served->current.store(combine(served->manager->certificates()));
  out.tls.alpn = {"acme-tls/1"};
  // Each handshake loads the pair atomically, so a store after a renewal never tears a read in
  // progress.
  out.tls.getCertificate = [served] { return served->current.load(); };
  out.stop = [manager = served->manager] { manager->stop(); };
  co_return out;
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace cmd
