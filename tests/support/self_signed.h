// Self-signed certificates with a chosen name and validity window, made with
// OpenSSL at test time (tests only): expired or not-yet-valid ones cannot be
// made with the openssl command line.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

// PEM text of the certificate and of its private key, as selfSigned produces them.
struct CertPair {
  std::string certPEM, keyPEM;
};

// subjectAltName is OpenSSL's text form ("DNS:localhost,IP:127.0.0.1"); the
// certificate is valid from now + notBefore to now + notAfter.
inline CertPair selfSigned(const std::string& subjectAltName, std::chrono::seconds notBefore,
                           std::chrono::seconds notAfter) {
  auto fail = [](const char* what) { return std::runtime_error(std::string("self-signed certificate: ") + what); };
  // A P-256 key owned by the unique_ptr, which frees it on every exit, throwing ones included.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
  if (!key) throw fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Each bound is set to now plus the offset in seconds, so a negative notAfter gives an already
  // expired certificate and a positive notBefore one that is not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmoric test"), -1, -1,
                             0);
  // Issuer equals subject because the certificate signs itself.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both cert, so extensions that refer to the issuer resolve to the
  // certificate itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw fail("extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the local extension is freed each round.
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw fail("sign");

  // Writes one PEM block into a memory BIO and copies its bytes out before the BIO is freed.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  CertPair out;
  out.certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  // The key is written unencrypted: no cipher and no passphrase.
  out.keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace testing_support
