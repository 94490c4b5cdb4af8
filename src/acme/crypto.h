// The cryptography ACME needs, on OpenSSL: P-256 keys, JWS (ES256) request
// signing, CSRs, certificate inspection and the TLS-ALPN-01 certificate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace acme {

using SysTime = std::chrono::system_clock::time_point;

// Unpadded base64url (RFC 4648 section 5).
std::string base64url(std::string_view bytes);
std::string sha256(std::string_view bytes);

// A private key; the public half is used for JWKs and certificates.
class Key {
 public:
  static base::Result<Key> generate();  // ECDSA P-256
  static base::Result<Key> fromPEM(const std::string& pem);
  base::Result<std::string> pem() const;  // PKCS#8
  EVP_PKEY* get() const { return key_.get(); }

  // {"crv","kty","x","y"} in the member order the thumbprint requires.
  std::string jwk() const;
  // RFC 7638 thumbprint, base64url.
  std::string thumbprint() const;
  // ES256 over data: the raw 64-byte r||s form JWS uses.
  base::Result<std::string> signES256(std::string_view data) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A flattened JWS JSON body. With kid empty the JWK goes in the header (new
// accounts); payload empty means POST-as-GET.
base::Result<std::string> signJWS(const Key& key, const std::string& kid, const std::string& nonce,
                                  const std::string& url, const std::string& payload);

// DER of a CSR for the names (the first is also the common name), signed by key.
base::Result<std::string> makeCSR(const Key& key, const std::vector<std::string>& names);

// What a leaf certificate says about itself.
struct CertInfo {
  SysTime notBefore;
  SysTime notAfter;
  std::vector<std::string> names;  // DNS subject alternative names
  std::string serial;              // hexadecimal
};
// The first certificate of a PEM chain.
base::Result<CertInfo> inspectCertificate(const std::string& chainPEM);
// The chain parses and the key belongs to its first certificate.
base::Error checkKeyPair(const std::string& chainPEM, const Key& key);

// A self-signed certificate (PEM) for name carrying the critical
// acmeIdentifier extension with SHA-256 of the key authorization (RFC 8737).
base::Result<std::string> alpnChallengeCertificate(const Key& key, const std::string& name,
                                                   const std::string& keyAuthorization);

}  // namespace acme
