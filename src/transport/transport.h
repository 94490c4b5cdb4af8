// The transport objects between the protocol core and the network. The
// client's makes the packet connection and the QUIC connection to the server,
// and the front-ends' direct connections; the server's makes the QUIC
// listener and every outbound connection and socket on behalf of the clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/dialer.h"
#include "net/stream.h"
#include "net/udp_conn.h"
#include "quic/quic.h"
#include "transport/addr_ex.h"
#include "transport/pudp_conn.h"
#include "transport/resolve_preference.h"
#include "transport/socks5_client.h"

namespace obfs {
class Obfuscator;
}

namespace transport {

using base::Error;
using base::Result;
using base::Task;

// Direct TCP connections: the whole connect is bounded by default.
inline net::Dialer defaultDialer() {
  net::Dialer d;
  d.timeout = std::chrono::seconds(8);
  return d;
}

class ClientTransport {
 public:
  net::Dialer dialer = defaultDialer();
  ResolvePreference resolvePreference = ResolvePreference::system;

  // Dials the server over a new packet connection chosen by protocol name. The
  // connection returned owns that packet connection and releases it when the
  // connection is closed or dropped.
  Task<Result<std::shared_ptr<quic::Connection>>> QUICDial(std::string protocol, std::string serverAddr,
                                                           quic::ClientTLSConfig tls, quic::Config cfg,
                                                           std::shared_ptr<obfs::Obfuscator> obfuscator) const;
  Task<Result<net::IPAddr>> resolveIPAddr(std::string host) const;
  Task<Result<std::shared_ptr<net::Conn>>> dialTCP(net::Endpoint addr) const;
  // A UDP socket on the wildcard address with a system-chosen port.
  Task<Result<std::shared_ptr<net::UDPConn>>> listenUDP() const;

  // Ends the lookups its deadline has abandoned and waits for them (a
  // system lookup under way is waited for). It blocks: not from the thread
  // they run on.
  void stop() { lookups_.stop(); }

 private:
  // Lookups abandoned at their deadline; starting one changes nothing a
  // caller of the const operations sees.
  mutable base::TaskGroup lookups_;
};

struct ResolveResult {
  std::optional<net::IPAddr> addr;
  bool isDomain = false;  // the host was a name, not an IP literal
  Error err;
};

// A PUDPConn over a plain UDP socket.
class UDPConnPUDPConn final : public PUDPConn {
 public:
  explicit UDPConnPUDPConn(std::shared_ptr<net::UDPConn> conn) : conn_(std::move(conn)) {}
  Error Close() override { return conn_->close(); }
  Task<net::PacketResult> readFromUDP(std::span<std::uint8_t> buf) override;
  Task<net::IOResult> writeToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) override;

 private:
  std::shared_ptr<net::UDPConn> conn_;
};

class ServerTransport {
 public:
  net::Dialer dialer = defaultDialer();
  std::shared_ptr<SOCKS5Client> socks5Client;  // all outbound traffic through it when set
  ResolvePreference resolvePreference = ResolvePreference::system;
  std::optional<net::IPAddr> localUDPAddr;  // none: the wildcard address
  // Binds each new outbound UDP socket to the configured interface; a failure
  // closes the socket and fails listenUDP.
  std::function<Error(int fd)> bindUDPSocket;

  // A QUIC listener on a new packet connection chosen by protocol name. The
  // listener owns that packet connection and releases it when closed or dropped.
  Task<Result<std::shared_ptr<quic::Listener>>> QUICListen(std::string protocol, std::string listenAddr,
                                                           quic::ServerTLSConfig tls, quic::Config cfg,
                                                           std::shared_ptr<obfs::Obfuscator> obfuscator) const;
  // An IP literal (with its zone) is returned as it is, without a lookup.
  Task<ResolveResult> resolveIPAddr(std::string host) const;
  Task<Result<std::shared_ptr<net::Conn>>> dialTCP(AddrEx to) const;
  Task<Result<std::shared_ptr<PUDPConn>>> listenUDP() const;
  bool SOCKS5Enabled() const { return socks5Client != nullptr; }

  // As ClientTransport's.
  void stop() { lookups_.stop(); }

 private:
  mutable base::TaskGroup lookups_;
};

// Connects to addr with the dialer's time-out, source address and control hook.
Task<Result<std::shared_ptr<net::Conn>>> dialTCP(const net::Dialer& d, net::Endpoint addr);

}  // namespace transport

// The process-wide transports, set up by the runners during start-up and only
// read afterwards.
transport::ClientTransport& processClientTransport();
transport::ServerTransport& processServerTransport();
