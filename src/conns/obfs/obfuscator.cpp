#include "conns/obfs/obfuscator.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/digest.h"

namespace obfs {

namespace {

// XORs n bytes of in with the pad repeated, using pad index i mod 32, so byte 40 uses k[8];
// __restrict lets the compiler assume in and out do not overlap.
void xorWith(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n,
             const std::array<std::uint8_t, 32>& k) {
  std::size_t i = 0;
  // Whole 32-byte blocks come first, then the remaining n mod 32 bytes: for n = 71 that is two
  // blocks and a 7-byte tail at indices 64 to 70.
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = 0; j < 32; ++j) out[i + j] = in[i + j] ^ k[j];
  }
  for (; i < n; ++i) out[i] = in[i] ^ k[i & 31];
}

}  // namespace

XPlusObfuscator::XPlusObfuscator(std::string_view key) : key_(key) {
  rand_.seed(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
}

XPlusObfuscator::Digest XPlusObfuscator::keystream(std::span<const std::uint8_t, saltLen> salt) const {
  // Hashed in parts: simultaneous callers share nothing but the key.
  return base::sha256({std::span(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()), salt});
}

std::size_t XPlusObfuscator::deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // A datagram must carry at least one byte after the salt; one of 16 bytes or fewer yields 0.
  if (in.size() <= saltLen) return 0;
  std::size_t n = in.size() - saltLen;
  // For a 100-byte datagram n = 84, and out must hold all 84 bytes or nothing is written.
  if (out.size() < n) return 0;
  Digest k = keystream(in.first<saltLen>());
  xorWith(in.data() + saltLen, out.data(), n, k);
  return n;
}

std::size_t XPlusObfuscator::obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size() + saltLen) return 0;
  auto salt = out.first<saltLen>();
  rand_.fill(salt);
  Digest k = keystream(salt);
  xorWith(in.data(), out.data() + saltLen, in.size(), k);
  return in.size() + saltLen;
}

std::size_t DummyObfuscator::deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

std::size_t DummyObfuscator::obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

}  // namespace obfs
