// The server's outbound UDP socket: direct, or an association through the
// outbound SOCKS5 server.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/task.h"
#include "net/stream.h"
#include "transport/addr_ex.h"

namespace transport {

class PUDPConn {
 public:
  virtual ~PUDPConn() = default;
  virtual base::Error Close() = 0;
  // One datagram: its payload length, its sender and the error.
  virtual base::Task<net::PacketResult> readFromUDP(std::span<std::uint8_t> buf) = 0;
  // Sends all of buf as one datagram; the count is buf's length on success.
  virtual base::Task<net::IOResult> writeToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) = 0;
};

}  // namespace transport
