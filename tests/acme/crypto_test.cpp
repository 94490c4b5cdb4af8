// The signing, request and certificate pieces of ACME, checked with
// OpenSSL's own parsers and verifiers; and the storage's file handling.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "acme/crypto.h"
#include "acme/manager.h"
#include "acme/storage.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

namespace json = boost::json;

// Reverses the URL-safe alphabet and pads to a multiple of 4. EVP_DecodeBlock counts padded
// positions as output bytes, so the added "=" count is subtracted: "Zg" becomes "Zg==", decodes to
// 3 bytes, and 3 - 2 leaves 1. The input must not already carry padding.
std::string unbase64url(const std::string& in) {
  std::string s = in;
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // Sized to the padded input, which is always at least the decoded length.
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n) - (s.size() - in.size()));
  return out;
}

// The public key a JWK describes, rebuilt by OpenSSL from x and y.
EVP_PKEY* keyFromJWK(const json::object& jwk) {
  std::string x = unbase64url(std::string(jwk.at("x").as_string()));
  std::string y = unbase64url(std::string(jwk.at("y").as_string()));
  // The point is rebuilt from the decoded coordinates in the uncompressed form that OpenSSL
  // accepts as a P-256 public key.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // On failure key stays null; callers assert it is not.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return key;
}

// Verifies a raw r||s ES256 signature.
bool verifyES256(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  // A JWS ES256 signature is the raw 32-byte r followed by the 32-byte s, while EVP_DigestVerify
  // needs a DER-encoded ECDSA signature, so anything other than 64 bytes is rejected before
  // conversion.
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing s frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  int ok = EVP_DigestVerify(ctx, der, static_cast<std::size_t>(len),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok == 1;
}

// No "=" is ever added: 1 byte becomes 2 characters and 2 bytes become 3. The last case checks
// that '-' and '_' replace '+' and '/'.
TEST(Base64URLTest, EncodesWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff\xbf", 3), "-_-_"}};
  for (const auto& c : cases) EXPECT_EQ(acme::base64url(c.in), c.out) << c.in;
}

// A request without a kid embeds the account key as a jwk; with a kid, the header names the
// account instead. An empty POST-as-GET payload encodes to an empty string.
TEST(JWSTest, SignatureVerifiesWithTheKeyTheHeaderNames) {
  auto key = acme::Key::generate();
  ASSERT_TRUE(key);
  struct Case {
    const char* name;
    std::string kid;
    std::string payload;
  } cases[] = {{"new account: jwk", "", R"({"termsOfServiceAgreed":true})"},
               {"account request: kid", "https://ca.test/acct/1", R"({"identifiers":[]})"},
               {"POST-as-GET", "https://ca.test/acct/1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = acme::signJWS(*key, c.kid, "nonce-1", "https://ca.test/new", c.payload);
    ASSERT_TRUE(body);
    json::object jws = json::parse(*body).as_object();
    std::string prot = std::string(jws.at("protected").as_string());
    std::string payload = std::string(jws.at("payload").as_string());
    json::object header = json::parse(unbase64url(prot)).as_object();
    EXPECT_EQ(header.at("alg").as_string(), "ES256");
    EXPECT_EQ(header.at("nonce").as_string(), "nonce-1");
    EXPECT_EQ(header.at("url").as_string(), "https://ca.test/new");
    EXPECT_EQ(unbase64url(payload), c.payload);
    // Exactly one of jwk and kid.
    ASSERT_EQ(header.contains("jwk"), c.kid.empty());
    ASSERT_EQ(header.contains("kid"), !c.kid.empty());
    // The signature checks out against the JWK's coordinates (always the
    // account key's).
    EVP_PKEY* pub = keyFromJWK(json::parse(key->jwk()).as_object());
    ASSERT_NE(pub, nullptr);
    // The signed input is the encoded protected header and payload joined by ".", exactly as they
    // appear in the body.
    EXPECT_TRUE(verifyES256(pub, prot + "." + payload, unbase64url(std::string(jws.at("signature").as_string()))));
    EVP_PKEY_free(pub);
  }
}

TEST(KeyTest, PEMRoundTripKeepsTheThumbprintAndRefusesOtherCurves) {
  auto key = acme::Key::generate();
  ASSERT_TRUE(key);
  auto pem = key->pem();
  ASSERT_TRUE(pem);
  auto back = acme::Key::fromPEM(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->thumbprint(), key->thumbprint());
  // A 32-byte digest takes 43 base64url characters without padding, since 32 × 4 / 3 rounds up to
  // 43.
  EXPECT_EQ(back->thumbprint().size(), 43u);  // SHA-256, base64url

  // A valid private key on another curve is still refused, as is text that is not PEM.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_FALSE(acme::Key::fromPEM(std::string(data, static_cast<std::size_t>(n))));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  EXPECT_FALSE(acme::Key::fromPEM("garbage"));
}

TEST(CSRTest, NamesEveryDomainAndIsSignedByTheCertificateKey) {
  auto key = acme::Key::generate();
  ASSERT_TRUE(key);
  auto der = acme::makeCSR(*key, {"a.example.test", "b.example.test"});
  ASSERT_TRUE(der);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509_REQ advances p, so the copy is used rather than der's own pointer.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  // The request verifies with the same key, so it is signed by the certificate key it names.
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  std::vector<std::string> names;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int j = 0; j < sk_GENERAL_NAME_num(gens); ++j) {
      auto* g = sk_GENERAL_NAME_value(gens, j);
      if (g->type == GEN_DNS)
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           ASN1_STRING_length(g->d.dNSName));
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  // Only DNS names from the subject-alternative-name extension are collected, and they come back
  // in the order given.
  EXPECT_EQ(names, (std::vector<std::string>{"a.example.test", "b.example.test"}));
}

TEST(ALPNCertificateTest, CarriesTheCriticalDigestOfTheKeyAuthorization) {
  auto key = acme::Key::generate();
  ASSERT_TRUE(key);
  std::string keyAuth = "token123.thumb456";
  auto pem = acme::alpnChallengeCertificate(*key, "a.example.test", keyAuth);
  ASSERT_TRUE(pem);
  // The certificate's public key must pair with the key passed in.
  ASSERT_FALSE(acme::checkKeyPair(*pem, *key).failed());
  auto info = acme::inspectCertificate(*pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->names, std::vector<std::string>{"a.example.test"});

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuth.data()), keyAuth.size(), digest);
  // The extension must hold a two-byte prefix followed by the SHA-256 digest of the key
  // authorization itself.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  ASN1_OBJECT_free(oid);
  X509_free(cert);
}

TEST(StorageTest, KeysAreOwnerOnlyAndReplacementLeavesNoTemporaryFiles) {
  testing_support::TempDir dir;
  acme::Storage s(dir.path().string(), "https://ca.test:14000/dir");
  struct Case {
    std::string path;
    bool secret;
    unsigned mode;
  } cases[] = {
      {s.keyPath("a.test"), true, 0600}, {s.certPath("a.test"), false, 0644}, {s.accountKeyPath(), true, 0600}};
  for (const auto& c : cases) {
    for (const char* text : {"first", "second"}) {
      ASSERT_FALSE(acme::Storage::write(c.path, text, c.secret).failed());
      EXPECT_EQ(testing_support::readText(c.path), text);
      struct stat st {};
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    // After both writes, nothing named with ".tmp-" is left beside the file.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(c.path).parent_path()))
      EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // Files of different authorities do not mix.
  EXPECT_NE(acme::Storage(dir.path().string(), "https://other.test/dir").accountKeyPath(), s.accountKeyPath());
}

// In these cases, letters are lowered, '*' and '/' become '_', a leading dot becomes '_', and an
// empty name becomes "_". So "../../etc" turns into "_._.._etc", which is no longer a path that
// climbs out of its directory.
TEST(StorageTest, DomainsNeverLeaveTheirDirectory) {
  struct Case {
    std::string in, out;
  } cases[] = {{"Example.COM", "example.com"},
               {"*.example.com", "_.example.com"},
               {"../../etc", "_._.._etc"},
               {"a/b", "a_b"},
               {"", "_"}};
  for (const auto& c : cases) EXPECT_EQ(acme::safeName(c.in), c.out) << c.in;
}

// A 90-day certificate starting on day 10 renews on day 70, 30 days (a third of its lifetime)
// before it ends.
TEST(RenewalTimeTest, AThirdOfTheLifetimeBeforeTheEnd) {
  acme::CertInfo info;
  info.notBefore = acme::SysTime{} + std::chrono::hours(24 * 10);
  info.notAfter = info.notBefore + std::chrono::hours(24 * 90);
  EXPECT_EQ(acme::renewalTime(info), info.notBefore + std::chrono::hours(24 * 60));
}

}  // namespace
