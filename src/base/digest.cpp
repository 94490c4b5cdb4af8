/*
 * Computes SHA-256 through OpenSSL's EVP interface and compares byte strings with CRYPTO_memcmp.
 * The algorithm is fetched once per process and each thread reuses its own digest context, which
 * each init resets, so concurrent calls never share a context.
 */
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace base {

namespace {

// Fetched once: looking the algorithm up on every call costs more than
// hashing a packet.
const EVP_MD* sha256Algorithm() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                  &EVP_MD_free);
  if (!md) throw std::runtime_error("SHA-256 is not available");
  return md.get();
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256 sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // One context per thread, reused: packets are hashed on several threads.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sha256 out{};
  // ctx is null if allocation failed; the && chain skips every later step once one fails, so one
  // throw reports any failure.
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha256Algorithm(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  unsigned int n = 0;
  // Checking n against 32 keeps a digest of another length from passing as SHA-256.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
  if (!ok) throw std::runtime_error("SHA-256 failed");
  return out;
}

Sha256 sha256(std::string_view bytes) { return sha256({asBytes(bytes)}); }

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Two empty inputs are equal without a call, since an empty span's data may be null.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool sameBytes(std::string_view a, std::string_view b) { return sameBytes(asBytes(a), asBytes(b)); }

}  // namespace base
