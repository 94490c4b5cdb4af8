// The video-call disguise: every datagram starts with a 13-byte header
// imitating a video-call media packet (two fixed bytes, a 32-bit packet
// counter, seven fixed bytes), followed by the obfuscator's output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "conns/obfs_packet_conn.h"

namespace wechat {

class ObfsWeChatUDPConn final : public conns::ObfsPacketConn {
 public:
  static constexpr std::size_t headerLen = 13;

  // Takes over the socket; use std::make_shared. The counter starts at a
  // random value below 65536.
  ObfsWeChatUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs);
  // The counter starts at sn.
  ObfsWeChatUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs, std::uint32_t sn);

 private:
  // The counter belongs to the connection, not to a peer: on a server's
  // listening socket every client sees gaps.
  void writeHeader(std::span<std::uint8_t> out) override;

  std::uint32_t sn_;
};

}  // namespace wechat
