// A stand-in for the tunnel client that "tunnels" by connecting to the
// destination itself. Names resolve to IPv4 only, so "localhost" reaches
// servers on 127.0.0.1.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tunnel.h"

namespace net {
class UDPConn;
}

namespace transport {
class ClientTransport;
}

namespace testing_support {

class LoopbackTunnel final : public core::TunnelClient {
 public:
  base::Task<base::Result<std::shared_ptr<net::Conn>>> dialTCP(std::string addr) override;
  base::Task<base::Result<std::shared_ptr<core::UDPConn>>> dialUDP() override;

  // Set to make every dial fail with this error.
  base::Error failDials;

  std::atomic<int> tcpDials{0};
  std::atomic<int> udpDials{0};
  // Datagrams written to every session so far.
  std::shared_ptr<std::atomic<int>> udpWrites = std::make_shared<std::atomic<int>>(0);
  // Sessions closed so far.
  std::shared_ptr<std::atomic<int>> udpCloses = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> tcpDialed() const;
  // Ends every session opened so far from the tunnel's side, as the loss of
  // the tunnel's connection does: their reads fail with "closed". Not
  // counted in udpCloses.
  void endSessions();

 private:
  // Resolves the destinations, IPv4 only; owns the lookups it abandons.
  std::shared_ptr<const transport::ClientTransport> names_ = ipv4Names();
  static std::shared_ptr<const transport::ClientTransport> ipv4Names();
  mutable std::mutex mu_;
  std::vector<std::string> tcpDialed_;
  std::vector<std::weak_ptr<net::UDPConn>> udpSockets_;
};

}  // namespace testing_support
