#include "transport/packet_conn.h"

#include <boost/asio/this_coro.hpp>

#include "conns/faketcp/obfs_fake_tcp_conn.h"
#include "conns/faketcp/tcp_conn.h"
#include "conns/wrap.h"
#include "net/host_port.h"
#include "net/udp_conn.h"
#include "transport/resolve_preference.h"

namespace transport {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

Error errUnsupportedProtocol(std::string_view protocol) { return Error::Format("unsupported protocol: {}", protocol); }

Task<Result<net::Endpoint>> resolveUDPAddr(std::string addr) {
  auto [host, port, err] = net::splitHostPort(addr);
  if (err.failed()) co_return err;
  if (host.empty()) co_return net::Endpoint(asio::ip::address_v6::any(), port);
  auto ip = co_await resolveIPAddrWithPreference(host, ResolvePreference::system);
  if (!ip) co_return ip.error();
  co_return net::Endpoint(net::withZone(ip->ip, ip->zone), port);
}

namespace {

// A wildcard IPv6 socket serves both families; a host without IPv6 falls back
// to IPv4.
Result<std::shared_ptr<net::UDPConn>> listenWildcard(asio::any_io_executor ex, std::uint16_t port) {
  auto s = net::listenUDP(ex, net::Endpoint(asio::ip::address_v6::any(), port));
  if (s) return s;
  return net::listenUDP(ex, net::Endpoint(asio::ip::address_v4::any(), port));
}

Task<Result<std::shared_ptr<net::UDPConn>>> udpSocket(PacketConnSide side, const std::string& addr,
                                                      const net::Endpoint& peer) {
  auto ex = co_await asio::this_coro::executor;
  if (side == PacketConnSide::client) {
    // The socket takes the server's family, so the addresses the QUIC layer
    // sees on its packets are the very ones it dialled.
    if (peer.address().is_v4()) co_return net::listenUDP(ex, net::Endpoint(asio::ip::address_v4::any(), 0));
    co_return net::listenUDP(ex, net::Endpoint(asio::ip::address_v6::any(), 0));
  }
  auto ep = co_await resolveUDPAddr(addr);
  if (!ep) co_return ep.error();
  if (ep->address().is_unspecified()) co_return listenWildcard(ex, ep->port());
  co_return net::listenUDP(ex, *ep);
}

// The client dials the resolved server address, the very one QUIC sends to,
// so that its writes find the flow of the kernel connection.
Task<Result<std::shared_ptr<net::PacketConn>>> fakeTCPConn(PacketConnSide side, const std::string& addr,
                                                           const net::Endpoint& peer,
                                                           std::shared_ptr<obfs::Obfuscator> obfuscator,
                                                           base::Duration dialLimit) {
  Result<std::shared_ptr<faketcp::TCPConn>> conn;
  if (side == PacketConnSide::client) {
    conn = co_await faketcp::Dial(peer, dialLimit > base::Duration::zero() ? dialLimit : faketcp::defaultDialLimit);
  } else {
    auto ep = co_await resolveUDPAddr(addr);
    if (!ep) co_return ep.error();
    conn = co_await faketcp::Listen(*ep);
  }
  if (!conn) co_return conn.error();
  if (!obfuscator) co_return std::shared_ptr<net::PacketConn>(*conn);
  co_return std::shared_ptr<net::PacketConn>(
      std::make_shared<faketcp::ObfsFakeTCPConn>(std::move(*conn), std::move(obfuscator)));
}

}  // namespace

Task<Result<std::shared_ptr<net::PacketConn>>> quicPacketConn(PacketConnSide side, std::string protocol,
                                                              std::string addr, net::Endpoint peer,
                                                              std::shared_ptr<obfs::Obfuscator> obfuscator,
                                                              base::Duration dialLimit) {
  // Every carrier is selected here: "wechat-video" wraps the same UDP socket
  // with the video-call header, "faketcp" replaces it with emulated TCP, and
  // an obfuscator wraps whichever it is.
  if (conns::isUDPProtocol(protocol)) {
    auto s = co_await udpSocket(side, addr, peer);
    if (!s) co_return s.error();
    auto socket = std::shared_ptr<net::PacketConn>(*s);
    auto wrapped = conns::wrapPacketConn(protocol, socket, std::move(obfuscator));
    if (!wrapped) socket->close();
    co_return wrapped;
  }
  if (protocol == "faketcp") co_return co_await fakeTCPConn(side, addr, peer, std::move(obfuscator), dialLimit);
  co_return errUnsupportedProtocol(protocol);
}

}  // namespace transport
