// GnuTLS sessions for QUIC: credentials, ALPN, server name, trust.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quic/quic.h"

struct ngtcp2_crypto_conn_ref;

namespace quic::detail {

// Owns certificate credentials (a trust store, or a server's chain and key).
class Credentials {
 public:
  Credentials();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The trust store of a client: the CA bundle file, or the system's.
base::Result<std::shared_ptr<Credentials>> clientCredentials(const ClientTLSConfig& cfg);
// A server's certificate chain and key.
base::Result<std::shared_ptr<Credentials>> serverCredentials(const CertifiedKey& key);

// Owns a GnuTLS session and the credentials it uses.
class TLSSession {
 public:
  TLSSession() = default;
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;
  gnutls_session_t get() const { return session_; }

  // TLS 1.3 only, no early data; ALPN must match. serverName "" or an IP
  // literal sends no SNI; verification (unless insecure) checks serverName.
  base::Error initClient(std::shared_ptr<Credentials> creds, const std::string& serverName,
                         const std::vector<std::string>& alpn, bool insecure, ngtcp2_crypto_conn_ref* ref);
  base::Error initServer(std::shared_ptr<Credentials> creds, const std::vector<std::string>& alpn,
                         ngtcp2_crypto_conn_ref* ref);

  // Why the peer's certificate was refused, in words that say what to fix
  // ("untrusted ...", "name mismatch ...", "expired"); "" when verification
  // did not fail.
  std::string verifyFailure() const;

 private:
  base::Error common(const std::vector<std::string>& alpn, unsigned alpnFlags, ngtcp2_crypto_conn_ref* ref);

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<Credentials> creds_;
  std::string serverName_;
};

}  // namespace quic::detail
