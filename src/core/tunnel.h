// What the local front-ends need of the tunnel client: TCP connections and
// UDP sessions through the server. core::Client implements it; tests inject
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "net/stream.h"

namespace core {

struct UDPMessageResult {
  std::vector<std::uint8_t> payload;
  std::string addr;  // source as host:port text, IPv6 in brackets
  base::Error err;
};

// A UDP session through the tunnel. After the session has ended, reads return
// the messages still queued and then fail with "closed".
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual base::Task<UDPMessageResult> ReadFrom() = 0;
  // addr is the destination as host:port text.
  virtual base::Task<base::Error> WriteTo(std::span<const std::uint8_t> payload, std::string addr) = 0;
  virtual base::Error Close() = 0;
};

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  // addr is the destination as host:port text.
  virtual base::Task<base::Result<std::shared_ptr<net::Conn>>> dialTCP(std::string addr) = 0;
  virtual base::Task<base::Result<std::shared_ptr<UDPConn>>> dialUDP() = 0;
};

}  // namespace core
