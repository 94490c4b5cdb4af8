#include "conns/wechat/obfs_wechat_udp_conn.h"

#include "base/random.h"

namespace wechat {

// Masking to 16 bits gives the starting value: 0x12345678 becomes 0x5678.
ObfsWeChatUDPConn::ObfsWeChatUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs)
    : ObfsWeChatUDPConn(std::move(socket), std::move(obfs),
                        static_cast<std::uint32_t>(processRandomSource().next()) & 0xffff) {}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs,
                                     std::uint32_t sn)
    : ObfsPacketConn(std::move(socket), std::move(obfs), headerLen), sn_(sn) {}

void ObfsWeChatUDPConn::writeHeader(std::span<std::uint8_t> out) {
  out[0] = 0xa1;
  out[1] = 0x08;
  // For sn_ = 0x00012345 bytes 2 to 5 are 00 01 23 45.
  out[2] = static_cast<std::uint8_t>(sn_ >> 24);
  out[3] = static_cast<std::uint8_t>(sn_ >> 16);
  out[4] = static_cast<std::uint8_t>(sn_ >> 8);
  out[5] = static_cast<std::uint8_t>(sn_);
  out[6] = 0x00;
  out[7] = 0x10;
  out[8] = 0x11;
  out[9] = 0x18;
  out[10] = 0x30;
  out[11] = 0x22;
  out[12] = 0x30;
  ++sn_;  // unsigned: 4294967295 wraps to 0
}

}  // namespace wechat
