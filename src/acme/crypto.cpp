/*
 * Builds the cryptographic pieces of an ACME client on OpenSSL: P-256 keys with their JWK and
 * thumbprint, raw r||s ES256 signatures wrapped into flattened JWS bodies, DER CSRs, a reading of
 * the first certificate of a PEM chain, and the self-signed TLS-ALPN-01 certificate. OpenSSL
 * objects sit in unique_ptr aliases whose Deleter calls the matching free function, so an early
 * return releases them. Failures come back as base::Error values that sslError builds from
 * OpenSSL's error queue. Key shares its EVP_PKEY through a shared_ptr, and signJWS, makeCSR and
 * alpnChallengeCertificate all sign with it.
 */
#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <ctime>

#include "base/digest.h"

namespace acme {

using base::Error;
using base::Result;

namespace {

// Reports the oldest queued OpenSSL error and clears the rest of the queue, so a later failure is
// not blamed on stale entries; with an empty queue only the given text is returned.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::Format("{}: {}", what, buf);
}

// Binds a free function into a stateless deleter type, so each alias below holds just the pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

void freeExtensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
void freeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }

// Copies everything written into a memory BIO; BIO_get_mem_data returns the length and points data
// at the buffer, which the BIO still owns.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Writes bn big-endian, left-padded with zeros to exactly size bytes: a P-256 coordinate whose top
// byte is zero is 31 bytes long and gains one leading zero, because JWK coordinates and ES256
// halves must be 32 bytes each.
std::string paddedBytes(const BIGNUM* bn, int size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

// Goes through a broken-down tm and converts it with timegm, which reads the fields as UTC rather
// than local time.
SysTime fromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// subjectAltName with the DNS names.
Result<ExtPtr> sanExtension(const std::vector<std::string>& names) {
  // Joins the names in OpenSSL's config syntax: {"a.test", "b.test"} gives
  // "DNS:a.test,DNS:b.test".
  std::string value;
  for (const auto& n : names) {
    if (!value.empty()) value += ",";
    value += "DNS:" + n;
  }
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
  if (!ext) return sslError("subjectAltName");
  return ext;
}

}  // namespace

// Encodes each 3 bytes as 4 characters, then a 1-byte tail as 2 characters or a 2-byte tail as 3,
// with no '=' padding; 5 bytes give 4 + 3 = 7 characters, the same as the reserve's (5*4+2)/3.
// Empty input gives an empty string.
std::string base64url(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The test i + 2 < size keeps the loop to full groups, leaving 0, 1 or 2 bytes for the branches
  // below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = at(i) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex, ready for base64url or for embedding in a certificate.
std::string sha256(std::string_view bytes) {
  auto d = base::sha256(bytes);
  return std::string(d.begin(), d.end());
}

Result<Key> Key::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return sslError("generate key");
  Key key;
  key.key_.reset(k, EVP_PKEY_free);
  return key;
}

Result<Key> Key::fromPEM(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return sslError("parse key");
  // Requests are signed with ES256, so only P-256 keys are ours.
  char group[64] = {};
  // A key whose group name can't be read, or isn't prime256v1, is rejected.
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1") {
    // k is not yet owned by a Key here, so this path must free it by hand.
    EVP_PKEY_free(k);
    return Error::New("parse key: not a P-256 key");
  }
  Key key;
  key.key_.reset(k, EVP_PKEY_free);
  return key;
}

Result<std::string> Key::pem() const {
  // Written as unencrypted PKCS#8: no cipher and no passphrase.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslError("encode key");
  return bioText(bio.get());
}

std::string Key::jwk() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // Takes ownership of the BIGNUMs the two getters allocated.
  BnPtr xp(x), yp(y);
  // Members are in lexicographic order with no whitespace, so the same string serves as the JWK in
  // headers and as the thumbprint's hash input.
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(paddedBytes(x, 32)) + R"(","y":")" +
         base64url(paddedBytes(y, 32)) + R"("})";
}

// SHA-256 of the canonical JWK, base64url: 32 bytes encode to 43 characters.
std::string Key::thumbprint() const { return base64url(sha256(jwk())); }

Result<std::string> Key::signES256(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return sslError("sign");
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call, with a null buffer, only reports the largest possible DER signature size; the
  // second signs and sets len to the real size, which can be smaller.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return sslError("sign");
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in, data.size()) != 1)
    return sslError("sign");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL produces a DER SEQUENCE of r and s; JWS wants them as two fixed 32-byte halves, 64
  // bytes in all.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return sslError("sign");
  return paddedBytes(ECDSA_SIG_get0_r(sig.get()), 32) + paddedBytes(ECDSA_SIG_get0_s(sig.get()), 32);
}

Result<std::string> signJWS(const Key& key, const std::string& kid, const std::string& nonce, const std::string& url,
                            const std::string& payload) {
  // Every request binds its nonce and its target URL into the signed header.
  boost::json::object header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // Without an account URL the public key itself goes in as jwk; once an account exists, kid names
  // it instead.
  if (kid.empty()) {
    header["jwk"] = boost::json::parse(key.jwk());
  } else {
    header["kid"] = kid;
  }
  std::string protected64 = base64url(boost::json::serialize(header));
  // An empty payload encodes to an empty string, which makes the request a POST-as-GET.
  std::string payload64 = base64url(payload);
  // The signing input is the two base64url parts joined by a dot, exactly as they appear in the
  // body.
  auto sig = key.signES256(protected64 + "." + payload64);
  if (!sig) return sig.error();
  boost::json::object body{{"protected", protected64}, {"payload", payload64}, {"signature", base64url(*sig)}};
  return boost::json::serialize(body);
}

Result<std::string> makeCSR(const Key& key, const std::vector<std::string>& names) {
  // An empty list would leave no common name to set.
  if (names.empty()) return Error::New("csr: no names");
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The first name becomes the common name; all names, the first included, also go into
  // subjectAltName below.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  auto san = sanExtension(names);
  if (!san) return san.error();
  std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), freeExtensions>> exts(
      sk_X509_EXTENSION_new_null());
  // release hands the extension to the stack, whose deleter frees it together with the stack.
  sk_X509_EXTENSION_push(exts.get(), san->release());
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return sslError("csr");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return sslError("csr");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return sslError("csr");
  // The first call measures and the second encodes; i2d advances the pointer it is given, so a
  // copy of der.data() is passed.
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return sslError("csr");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

namespace {

Result<X509Ptr> firstCertificate(const std::string& chainPEM) {
  BioPtr bio(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  // Reads only the first PEM block, the leaf of a leaf-first chain; the rest of the chain is
  // ignored.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("parse certificate");
  return cert;
}

}  // namespace

Result<CertInfo> inspectCertificate(const std::string& chainPEM) {
  auto cert = firstCertificate(chainPEM);
  if (!cert) return cert.error();
  CertInfo info;
  info.notBefore = fromASN1(X509_get0_notBefore(cert->get()));
  info.notAfter = fromASN1(X509_get0_notAfter(cert->get()));
  // Null when the certificate has no subjectAltName, which leaves names empty.
  std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeNames>> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    // IP addresses and other name types are skipped; only DNS entries are reported.
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    info.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr));
  // If the serial can't be converted, serial stays empty instead of failing the whole inspection.
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    info.serial = hex;
    OPENSSL_free(hex);
  }
  return info;
}

Error checkKeyPair(const std::string& chainPEM, const Key& key) {
  auto cert = firstCertificate(chainPEM);
  if (!cert) return cert.error();
  // Compares the private key with the certificate's public key, so a key that belongs to another
  // certificate is caught before use.
  if (X509_check_private_key(cert->get(), key.get()) != 1) return sslError("private key does not match certificate");
  return {};
}

Result<std::string> alpnChallengeCertificate(const Key& key, const std::string& name,
                                             const std::string& keyAuthorization) {
  X509Ptr cert(X509_new());
  // The value 2 selects X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_set_bit(bn.get(), 0);  // never zero
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Valid from one hour back, so a verifier whose clock runs a little behind still accepts it,
  // until seven days (604800 seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Issuer equals subject and the certificate is signed with the same key below, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  auto san = sanExtension({name});
  if (!san) return san.error();
  X509_add_ext(cert.get(), san->get(), -1);
  // id-pe-acmeIdentifier: the extension value is the DER OCTET STRING of the
  // digest.
  ObjPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  // The 32-byte digest; the two bytes put in front of it form the OCTET STRING that becomes the
  // extension's content.
  std::string digest = sha256(keyAuthorization);
  std::string inner = std::string("\x04\x20", 2) + digest;
  OctetPtr value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size()));
  // The 1 marks the extension critical.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!ext) return sslError("acmeIdentifier");
  X509_add_ext(cert.get(), ext.get(), -1);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("sign certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bioText(bio.get());
}

}  // namespace acme
