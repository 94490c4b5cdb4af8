// The obfuscating packet connection over emulated TCP.
#pragma once

#include <memory>

#include "conns/faketcp/tcp_conn.h"
#include "conns/obfs_packet_conn.h"

namespace faketcp {

// Every segment's payload is exactly the obfuscator's output for one packet.
class ObfsFakeTCPConn final : public conns::ObfsPacketConn {
 public:
  // Takes over conn; use std::make_shared.
  ObfsFakeTCPConn(std::shared_ptr<TCPConn> conn, std::shared_ptr<obfs::Obfuscator> obfs)
      : ObfsPacketConn(std::move(conn), std::move(obfs), 0) {}
};

}  // namespace faketcp
