// Server certificates over ACME: obtained (or taken from storage) for every
// listed domain before the server starts, renewed in the background.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "quic/quic.h"

namespace cmd {

// The certificate authority's directory: VELMORIC_ACME_DIRECTORY when set,
// else the public production directory this build names.
std::string acmeDirectoryURL();

struct ACMETLS {
  quic::ServerTLSConfig tls;
  base::Error err;  // set when some domain has no certificate
  // Ends the background renewal and waits for it; blocks, so not from the
  // thread it runs on. The settings keep serving the last certificates.
  std::function<void()> stop;
};

// Returns once every domain has a certificate or one has failed. The settings
// serve, for each handshake, the certificate of the server name asked for
// (the first domain's when none matches); they come back even with an error.
// VELMORIC_ACME_ROOTS names a PEM file of extra roots trusted when talking
// to the authority, VELMORIC_ACME_STORAGE the storage directory.
base::Task<ACMETLS> acmeTLSConfig(std::vector<std::string> domains, std::string email, bool disableHTTP,
                                  bool disableTLSALPN, int altHTTPPort, int altTLSALPNPort);

}  // namespace cmd
