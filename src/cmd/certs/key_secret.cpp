/*
 * Turns a PEM private key into one 32-byte secret per purpose. privateValue extracts just the
 * key's secret number, and deriveKeySecret feeds it to HKDF-SHA256, extracting with the fixed salt
 * and expanding with the purpose as info. Each intermediate copy of key material is wiped with
 * gnutls_memset once it has been used.
 */
#include "cmd/certs/key_secret.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace certs {

using base::Error;
using base::Result;

namespace {

// HKDF output length, and also the size of the SHA-256 pseudorandom key.
constexpr std::size_t secretLen = 32;
constexpr std::string_view salt = "velmoric key secret";

gnutls_datum_t datum(std::string_view s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

Error tlsError(int rc) { return Error::Format("tls: {}", gnutls_strerror(rc)); }

// Exported values, wiped and freed when they go.
struct Datums {
  // Eight slots because the RSA export fills that many; they start zeroed, so the destructor skips
  // any slot no export filled.
  gnutls_datum_t d[8]{};
  ~Datums() {
    for (auto& x : d) {
      if (x.data) {
        gnutls_memset(x.data, 0, x.size);
        gnutls_free(x.data);
      }
    }
  }
};

// The key's private value as a number without leading zero bytes: files
// holding the same key in different layouts (PKCS #8 or the type's own, with
// or without the curve named again) give the same bytes.
Result<std::vector<std::uint8_t>> privateValue(gnutls_x509_privkey_t key) {
  Datums v;
  const gnutls_datum_t* value = nullptr;
  int rc = 0;
  switch (gnutls_x509_privkey_get_pk_algorithm(key)) {
    case GNUTLS_PK_RSA:
    case GNUTLS_PK_RSA_PSS:
      rc = gnutls_x509_privkey_export_rsa_raw2(key, &v.d[0], &v.d[1], &v.d[2], &v.d[3], &v.d[4], &v.d[5], &v.d[6],
                                               &v.d[7]);
      // The export order is modulus, public exponent, private exponent, two primes, coefficient
      // and two exponents, so slot 2 holds the private exponent.
      value = &v.d[2];
      break;
    case GNUTLS_PK_ECDSA:
    case GNUTLS_PK_EDDSA_ED25519:
    case GNUTLS_PK_EDDSA_ED448: {
      gnutls_ecc_curve_t curve;
      rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, &v.d[0], &v.d[1], &v.d[2]);
      // The slots are x, y and the private scalar k.
      value = &v.d[2];
      break;
    }
    default:
      // Keys of other types only in their PKCS #8 form.
      rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &v.d[0]);
      value = &v.d[0];
      break;
  }
  if (rc < 0) return tlsError(rc);
  // Leading zeros are dropped so that a value exported as 00 C3 7A and one exported as C3 7A give
  // HKDF the same input.
  std::size_t skip = 0;
  while (skip < value->size && value->data[skip] == 0) ++skip;
  return std::vector<std::uint8_t>(value->data + skip, value->data + value->size);
}

}  // namespace

Result<std::vector<std::uint8_t>> deriveKeySecret(std::string_view keyPEM, std::string_view purpose) {
  gnutls_x509_privkey_t key;
  if (int rc = gnutls_x509_privkey_init(&key); rc < 0) return tlsError(rc);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, decltype(&gnutls_x509_privkey_deinit)> keep(
      key, gnutls_x509_privkey_deinit);
  gnutls_datum_t pem = datum(keyPEM);
  // import2 accepts PKCS #8 and type-specific PEM blocks alike.
  if (int rc = gnutls_x509_privkey_import2(key, &pem, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0) return tlsError(rc);
  auto ikm = privateValue(key);
  if (!ikm) return ikm.error();
  unsigned char prk[secretLen];
  gnutls_datum_t ikmDatum{ikm->data(), static_cast<unsigned>(ikm->size())};
  gnutls_datum_t s = datum(salt);
  int rc = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikmDatum, &s, prk);
  // Wiped before rc is checked, so the failure path clears it too.
  gnutls_memset(ikm->data(), 0, ikm->size());
  if (rc < 0) return tlsError(rc);
  gnutls_datum_t prkDatum{prk, secretLen};
  gnutls_datum_t info = datum(purpose);
  std::vector<std::uint8_t> out(secretLen);
  // With the purpose as info, each purpose gives an unrelated output from the same extracted key.
  rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prkDatum, &info, out.data(), out.size());
  gnutls_memset(prk, 0, sizeof prk);
  if (rc < 0) return tlsError(rc);
  return out;
}

}  // namespace certs
