// A tunnel stand-in for the transparent entry points: it records every
// destination it is asked for and serves each from one local service, the
// way the server's side would reach that address. The service's answers
// come from the destination the session last wrote to; one whose payload
// begins with "from SOURCE\n" comes from SOURCE instead, without that line,
// as the server reports a datagram of another sender (so an application
// talking to a UDP echo service scripts its own answers).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_tunnel.h"

namespace testing_support {

class MappedTunnel final : public core::TunnelClient {
 public:
  // TCP dials go to tcpService, UDP datagrams to udpService ("host:port").
  MappedTunnel(std::string tcpService, std::string udpService);

  base::Task<base::Result<std::shared_ptr<net::Conn>>> dialTCP(std::string addr) override;
  base::Task<base::Result<std::shared_ptr<core::UDPConn>>> dialUDP() override;

  // Destinations asked for, in order: TCP dials, and UDP datagrams as
  // "session number|destination".
  std::vector<std::string> tcpDialed() const;
  std::vector<std::string> udpSent() const;
  base::Error failDials;
  // Ends every session from the tunnel's side (LoopbackTunnel::endSessions).
  void endSessions() { inner_.endSessions(); }

  void recordUDP(std::string e);

 private:
  LoopbackTunnel inner_;
  std::string tcpService_, udpService_;
  mutable std::mutex mu_;
  std::vector<std::string> tcpDialed_, udpSent_;
  int sessions_ = 0;
};

}  // namespace testing_support
