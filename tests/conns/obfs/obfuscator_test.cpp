#include "conns/obfs/obfuscator.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two hex digits per byte; a trailing odd digit is ignored.
Bytes fromHex(std::string_view hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return b;
}

Bytes counting(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// What a packet must look like for its salt, computed with another SHA-256
// implementation than the obfuscator's.
Bytes expectedPacket(std::string_view key, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> payload) {
  Bytes input(key.begin(), key.end());
  input.insert(input.end(), salt.begin(), salt.end());
  std::uint8_t k[32];
  // k is the digest of the key bytes followed by the salt bytes, with nothing between them.
  SHA256(input.data(), input.size(), k);
  Bytes out(salt.begin(), salt.end());
  // i % 32 reuses the digest, so payload byte 32 is XORed with k[0] again.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ k[i % 32]);
  return out;
}

Bytes obfuscated(obfs::Obfuscator& o, const Bytes& payload) {
  Bytes out(payload.size() + 64);
  out.resize(o.obfuscate(payload, out));
  return out;
}

TEST(XPlusObfuscator, KnownPacketDecodes) {
  // Key "velmoric test key", salt 00..0f, payload 40..67: the keystream wraps
  // at byte 32.
  obfs::XPlusObfuscator o("velmoric test key");
  // Sixteen salt bytes, then the 40 encoded payload bytes.
  Bytes packet = fromHex(
      "000102030405060708090a0b0c0d0e0f"
      "af85af3904104d4de2d522d209e6dd3249c2459aa3054e307a6fcf3610e372728fa58f1924306d6d");
  Bytes out(64);
  // 56 bytes in, less the 16-byte salt, gives the 40-byte payload.
  ASSERT_EQ(o.deobfuscate(packet, out), 40u);
  out.resize(40);
  EXPECT_EQ(out, counting(40, 0x40));
}

TEST(XPlusObfuscator, PacketIsSaltThenPayloadXorDigestOfKeyAndSalt) {
  // The 1000-byte key is too long to be assembled on the stack.
  for (const std::string& key :
       {std::string("k"), std::string("velmoric test key"), std::string(1000, 'x'), std::string()}) {
    SCOPED_TRACE(key.size());
    obfs::XPlusObfuscator o(key);
    // Lengths on both sides of 32 check the keystream wrap; 0 checks a packet that is salt alone.
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1200u}) {
      Bytes payload = counting(n, 7);
      Bytes packet = obfuscated(o, payload);
      ASSERT_EQ(packet.size(), n + 16);
      EXPECT_EQ(packet, expectedPacket(key, std::span(packet).first(16), payload));
    }
  }
}

TEST(XPlusObfuscator, SamePayloadGivesDifferentPackets) {
  obfs::XPlusObfuscator o("key");
  Bytes payload = counting(100);
  Bytes a = obfuscated(o, payload), b = obfuscated(o, payload);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  // The bodies differ too, because the keystream depends on each packet's own salt.
  EXPECT_NE(Bytes(a.begin() + 16, a.end()), Bytes(b.begin() + 16, b.end()));
}

TEST(XPlusObfuscator, DeobfuscateSizes) {
  struct Case {
    // in is the packet length, out the buffer size, and want the expected result: 0 means the
    // packet was dropped.
    std::size_t in, out, want;
  } cases[] = {
      {0, 100, 0},     {1, 100, 0},        {16, 100, 0},  // salt only or less: dropped
      {17, 100, 1},    {1216, 1200, 1200},                // fits exactly
      {1216, 1199, 0},                                    // does not fit: dropped, not cut
  };
  obfs::XPlusObfuscator o("key");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " into " << c.out);
    Bytes in = counting(c.in), out(c.out);
    EXPECT_EQ(o.deobfuscate(in, out), c.want);
  }
}

TEST(XPlusObfuscator, ObfuscateIntoShortBufferWritesNothing) {
  obfs::XPlusObfuscator o("key");
  // 100 payload bytes need 116 output bytes; 115 is one short, and the 0xee fill shows that
  // nothing was written.
  Bytes in = counting(100), out(115, 0xee);
  EXPECT_EQ(o.obfuscate(in, out), 0u);
  EXPECT_EQ(out, Bytes(115, 0xee));
}

TEST(XPlusObfuscator, OtherKeyReadsGarbageOfTheRightLength) {
  obfs::XPlusObfuscator a("one key"), b("another key");
  Bytes payload = counting(200);
  Bytes packet = obfuscated(a, payload), out(300);
  // Nothing checks the key, so a wrong key still yields a payload of the right length with the
  // wrong contents.
  ASSERT_EQ(b.deobfuscate(packet, out), 200u);
  out.resize(200);
  EXPECT_NE(out, payload);
}

TEST(XPlusObfuscator, ManyThreadsDrawDistinctSaltsAndRoundTrip) {
  // Two instances with the same key stand for two processes started at
  // different times.
  obfs::XPlusObfuscator sender("shared key"), receiver("shared key");
  constexpr int threads = 8, perThread = 2000;
  std::vector<std::vector<Bytes>> salts(threads);
  std::vector<int> failures(threads);
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Bytes out(1300), back(1300);
        for (int i = 0; i < perThread; ++i) {
          // Lengths from 1 to 1200 vary per thread and iteration through (t * 131 + i) % 1200 + 1.
          Bytes payload = counting(1 + (t * 131 + i) % 1200, static_cast<std::uint8_t>(t + i));
          std::size_t n = sender.obfuscate(payload, out);
          // Only the n bytes actually written are passed in, not the whole 1300-byte buffer.
          std::size_t m = receiver.deobfuscate(std::span(out).first(n), back);
          if (m != payload.size() || !std::equal(payload.begin(), payload.end(), back.begin())) ++failures[t];
          salts[t].emplace_back(out.begin(), out.begin() + 16);
        }
      });
    }
  }
  std::set<Bytes> distinct;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    distinct.insert(salts[t].begin(), salts[t].end());
  }
  // All 8 × 2000 = 16000 salts must differ, across threads and within each thread.
  EXPECT_EQ(distinct.size(), std::size_t{threads * perThread});
}

TEST(DummyObfuscator, CopiesWhatFits) {
  struct Case {
    const char* op;
    std::size_t in, out, want;
  } cases[] = {
      {"deobfuscate", 100, 100, 100}, {"deobfuscate", 100, 99, 0}, {"deobfuscate", 0, 0, 0},
      {"obfuscate", 100, 100, 100},   {"obfuscate", 100, 99, 99},  {"obfuscate", 100, 200, 100},
  };
  obfs::DummyObfuscator o;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.in << " into " << c.out);
    Bytes in = counting(c.in, 1), out(c.out);
    std::size_t n = std::string_view(c.op) == "obfuscate" ? o.obfuscate(in, out) : o.deobfuscate(in, out);
    ASSERT_EQ(n, c.want);
    // Whatever was reported must match the start of the input byte for byte.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, in.begin()));
  }
}

}  // namespace
