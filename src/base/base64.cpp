#include "base/base64.h"

#include <openssl/evp.h>

#include <memory>

namespace base {

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  static const base::Error illegal = base::Error::New("illegal base64 data");
  // The library's decoder also skips spaces and tabs; only line breaks are
  // allowed here, as in every other Base64 text this program reads.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == ' ' || c == '\t') return illegal;
    clean += c;
  }
  // Whole groups of four only: the library would accept a short last group.
  if (clean.size() % 4 != 0) return illegal;
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return base::Error::New("out of memory");
  EVP_DecodeInit(ctx.get());
  std::vector<std::uint8_t> out(clean.size() / 4 * 3 + 3);
  int n = 0, tail = 0;
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(clean.data()),
                       static_cast<int>(clean.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) < 0) {
    return illegal;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace base
