// Outbound TCP connections and UDP associations through a SOCKS5 server
// (RFC 1928, user/password authentication of RFC 1929).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "net/addr.h"
#include "transport/addr_ex.h"
#include "transport/pudp_conn.h"

namespace net {
class TCPConn;
class UDPConn;
}  // namespace net

namespace transport {

// One UDP association: datagrams go through the relay the SOCKS5 server
// named, and the association lives as long as its control connection.
// Either end closing the control connection ends it.
class SOCKS5UDPConn final : public PUDPConn {
 public:
  // udpConn is connected to relayAddr.
  SOCKS5UDPConn(std::shared_ptr<net::TCPConn> tcpConn, std::shared_ptr<net::UDPConn> udpConn, net::Endpoint relayAddr);
  ~SOCKS5UDPConn() override;
  SOCKS5UDPConn(const SOCKS5UDPConn&) = delete;
  SOCKS5UDPConn& operator=(const SOCKS5UDPConn&) = delete;

  // Always succeeds; closing twice is harmless.
  base::Error Close() override;
  // Fragments are dropped: nothing here reassembles them.
  base::Task<net::PacketResult> readFromUDP(std::span<std::uint8_t> buf) override;
  base::Task<net::IOResult> writeToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) override;

 private:
  friend class SOCKS5Client;
  // Keeps the association until the control connection fails, then closes both.
  static base::Task<void> hold(std::shared_ptr<net::TCPConn> tcpConn, std::shared_ptr<net::UDPConn> udpConn);

  std::shared_ptr<net::TCPConn> tcpConn;
  std::shared_ptr<net::UDPConn> udpConn;
  net::Endpoint relayAddr;
};

class SOCKS5Client {
 public:
  // Use NewSOCKS5Client, which resolves the server and checks the credentials.
  SOCKS5Client(net::Endpoint serverTCPAddr, std::string username, std::string password, base::Duration negTimeout);

  // A connection that carries the destination's byte stream, with no deadline
  // set. The domain is sent when the destination has one.
  base::Task<base::Result<std::shared_ptr<net::TCPConn>>> dialTCP(AddrEx addr) const;
  base::Task<base::Result<std::shared_ptr<SOCKS5UDPConn>>> listenUDP() const;

  // Ends every association it holds open (their control connections and
  // relay sockets close) and waits for the tasks holding them. It blocks:
  // not from the thread they run on.
  void stop() { holds_.stop(); }

 private:
  // Connects, arms the negotiation deadline and negotiates; the connection is
  // closed on every failure.
  base::Task<base::Result<std::shared_ptr<net::TCPConn>>> openControl() const;
  base::Task<base::Error> negotiate(net::TCPConn& conn) const;

  net::Endpoint ServerTCPAddr;
  std::string Username;
  std::string Password;
  base::Duration NegTimeout;
  // One task per association, watching its control connection. Starting one
  // changes nothing a caller of the const operations sees.
  mutable base::TaskGroup holds_;
};

// Resolves the server's host:port through the process-wide resolver and
// builds the client. The user name and password each fit RFC 1929's one-byte
// length, or the client is refused.
base::Task<base::Result<std::shared_ptr<SOCKS5Client>>> NewSOCKS5Client(std::string serverAddr, std::string username,
                                                                        std::string password,
                                                                        base::Duration negTimeout);

}  // namespace transport
