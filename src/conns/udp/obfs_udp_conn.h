// The obfuscating packet connection over a plain UDP socket.
#pragma once

#include <memory>

#include "conns/obfs_packet_conn.h"

namespace udp {

// Every datagram is exactly the obfuscator's output for one packet.
class ObfsUDPConn final : public conns::ObfsPacketConn {
 public:
  // Takes over the socket; use std::make_shared.
  ObfsUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs);
};

}  // namespace udp
