/*
 * Sets up GnuTLS for QUIC connections. Client credentials trust a CA file or the system store, or
 * load nothing when insecure. Server credentials hold a main certificate and key pair plus any
 * alternates. A TLSSession is initialised as client or server, configured through ngtcp2's GnuTLS
 * glue and given the priority string, the connection reference, the credentials and the ALPN list.
 * It keeps the credentials for as long as it lives. After a failed handshake, verifyFailure()
 * turns the session's verification status into a readable reason.
 */
#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/address.hpp>

namespace quic::detail {

using base::Error;

namespace {

// QUIC needs TLS 1.3 and the AEADs its packet protection supports.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

Error tlsError(const char* what, int rv) { return Error::Format("tls: {}: {}", what, gnutls_strerror(rv)); }

// Accepts IPv4 or IPv6 address text; an address must not be sent as a server name.
bool isIPLiteral(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

// The result of the allocation is not checked here; cred_ stays null on failure, and both
// factories test get() for that.
Credentials::Credentials() { gnutls_certificate_allocate_credentials(&cred_); }
Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

base::Result<std::shared_ptr<Credentials>> clientCredentials(const ClientTLSConfig& cfg) {
  auto c = std::make_shared<Credentials>();
  if (!c->get()) return Error::New("tls: cannot allocate credentials");
  // An insecure client loads no trust anchors, and initClient then asks for no certificate check.
  if (cfg.insecure) return c;
  if (!cfg.caFile.empty()) {
    int rv = gnutls_certificate_set_x509_trust_file(c->get(), cfg.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return tlsError(("loading CA file " + cfg.caFile).c_str(), rv);
    // A nonnegative rv counts the certificates loaded, so 0 means the file held none.
    if (rv == 0) return Error::Format("tls: no certificates in CA file {}", cfg.caFile);
  } else {
    int rv = gnutls_certificate_set_x509_system_trust(c->get());
    if (rv < 0) return tlsError("loading the system trust store", rv);
  }
  return c;
}

base::Result<std::shared_ptr<Credentials>> serverCredentials(const CertifiedKey& key) {
  auto c = std::make_shared<Credentials>();
  if (!c->get()) return Error::New("tls: cannot allocate credentials");
  // GnuTLS picks among several pairs by the client's server name and falls
  // back to the first.
  auto add = [&](const CertifiedKey& k) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(k.certChainPEM.data())),
                        static_cast<unsigned>(k.certChainPEM.size())};
    gnutls_datum_t pk{reinterpret_cast<unsigned char*>(const_cast<char*>(k.keyPEM.data())),
                      static_cast<unsigned>(k.keyPEM.size())};
    return gnutls_certificate_set_x509_key_mem2(c->get(), &cert, &pk, GNUTLS_X509_FMT_PEM, nullptr, 0);
  };
  // The main pair goes in first, so it is the one GnuTLS falls back to.
  if (int rv = add(key); rv < 0) return tlsError("loading the certificate", rv);
  for (const auto& alt : key.alternates) {
    if (int rv = add(alt); rv < 0) return tlsError("loading the certificate", rv);
  }
  return c;
}

TLSSession::~TLSSession() {
  if (session_) gnutls_deinit(session_);
}

Error TLSSession::common(const std::vector<std::string>& alpn, unsigned alpnFlags, ngtcp2_crypto_conn_ref* ref) {
  int rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rv != 0) return tlsError("priority", rv);
  // The crypto glue finds the connection from the session through this pointer.
  gnutls_session_set_ptr(session_, ref);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_->get());
  if (rv != 0) return tlsError("credentials", rv);
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpn) {
      protos.push_back(
          {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    // Mandatory ALPN makes the handshake fail when the peers share no protocol.
    rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), alpnFlags);
    if (rv != 0) return tlsError("ALPN", rv);
  }
  return {};
}

Error TLSSession::initClient(std::shared_ptr<Credentials> creds, const std::string& serverName,
                             const std::vector<std::string>& alpn, bool insecure, ngtcp2_crypto_conn_ref* ref) {
  creds_ = std::move(creds);
  // QUIC has no EndOfEarlyData message, so GnuTLS must not expect one.
  int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tlsError("init", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error::New("tls: cannot configure QUIC");
  if (auto e = common(alpn, GNUTLS_ALPN_MANDATORY, ref); e.failed()) return e;
  // An empty name or an address literal is not sent as a server name.
  if (!serverName.empty() && !isIPLiteral(serverName)) {
    rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
    if (rv != 0) return tlsError("server name", rv);
  }
  serverName_ = serverName;
  // The name is checked against the certificate only when one is given; verifyFailure() quotes the
  // stored copy in its message.
  if (!insecure) gnutls_session_set_verify_cert(session_, serverName_.empty() ? nullptr : serverName_.c_str(), 0);
  return {};
}

std::string TLSSession::verifyFailure() const {
  if (!session_) return {};
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  // All bits set: no verification took place.
  if (status == 0 || status == static_cast<unsigned>(-1)) return {};
  std::vector<std::string> why;
  // Any of these signer or signature problems is reported as a single untrusted reason.
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_SIGNATURE_FAILURE |
                GNUTLS_CERT_INSECURE_ALGORITHM)) {
    why.push_back("untrusted (not signed by a trusted authority)");
  }
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) why.push_back("name mismatch (not valid for " + serverName_ + ")");
  if (status & GNUTLS_CERT_EXPIRED) why.push_back("expired");
  if (status & GNUTLS_CERT_NOT_ACTIVATED) why.push_back("not yet valid");
  if (status & GNUTLS_CERT_REVOKED) why.push_back("revoked");
  // Bits matched by none of the checks above fall back to GnuTLS's own description of the status.
  if (why.empty()) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      why.emplace_back(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    } else {
      why.emplace_back("invalid");
    }
  }
  std::string out = "certificate";
  // An expired and revoked certificate gives "certificate expired, revoked".
  for (std::size_t i = 0; i < why.size(); ++i) out += (i ? ", " : " ") + why[i];
  return out;
}

Error TLSSession::initServer(std::shared_ptr<Credentials> creds, const std::vector<std::string>& alpn,
                             ngtcp2_crypto_conn_ref* ref) {
  creds_ = std::move(creds);
  // GNUTLS_NO_TICKETS keeps the server from issuing session tickets.
  int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv != 0) return tlsError("init", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error::New("tls: cannot configure QUIC");
  // On the server, its own protocol order decides which ALPN protocol is chosen.
  return common(alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE, ref);
}

}  // namespace quic::detail
