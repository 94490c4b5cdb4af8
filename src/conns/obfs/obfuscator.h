// Packet obfuscators: the byte work that disguises one QUIC packet at a time.
// One instance is shared by every packet connection of the process, and by
// their readers and writers at the same time, so both operations are safe to
// call concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/random.h"

namespace obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Turns one received datagram back into the packet it carries, written to
  // the start of out. Returns the bytes written; 0 means drop the datagram.
  // in and out must not overlap.
  virtual std::size_t deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
  // Turns one packet into the datagram to send, written to the start of out.
  // Returns the bytes written. in and out must not overlap.
  virtual std::size_t obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

// A keyed, salted XOR: each datagram is a fresh 16-byte salt followed by the
// packet XORed with SHA-256(key || salt), repeated every 32 bytes. Nothing
// authenticates the result; a peer with another key reads garbage of the
// right length, which QUIC then rejects.
class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr std::size_t saltLen = 16;

  // The key is the configured text's bytes, used as they are.
  explicit XPlusObfuscator(std::string_view key);

  std::size_t deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  // Writes nothing and returns 0 when out cannot hold in.size() + saltLen.
  std::size_t obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  Digest keystream(std::span<const std::uint8_t, saltLen> salt) const;

  const std::string key_;
  // The salt only has to change from packet to packet (the peer reads it from
  // the packet), so a fast clock-seeded generator under its own short lock
  // serves; the digest and the XOR run outside it.
  base::RandomSource rand_;
};

// Copies bytes unchanged: the video-call disguise uses it when no key is
// configured. Stateless, so one instance may serve every connection.
class DummyObfuscator final : public Obfuscator {
 public:
  // 0 when out is shorter than in.
  std::size_t deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  // Copies as much of in as out holds.
  std::size_t obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
};

}  // namespace obfs
