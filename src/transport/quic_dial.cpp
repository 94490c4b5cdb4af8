#include <boost/asio/this_coro.hpp>

#include "transport/owned_quic.h"
#include "transport/packet_conn.h"
#include "transport/transport.h"

// The QUIC side of the transports, apart so that users of the rest do not
// link the QUIC layer.
namespace transport {

namespace asio = boost::asio;

Task<Result<std::shared_ptr<quic::Connection>>> ClientTransport::QUICDial(
    std::string protocol, std::string serverAddr, quic::ClientTLSConfig tls, quic::Config cfg,
    std::shared_ptr<obfs::Obfuscator> obfuscator) const {
  auto server = co_await resolveUDPAddr(serverAddr);
  if (!server) co_return server.error();
  // The handshake's limit counts from the first packet; a carrier that
  // connects first gets the same before it.
  auto pc = co_await quicPacketConn(PacketConnSide::client, protocol, serverAddr, *server, std::move(obfuscator),
                                    cfg.handshakeIdleTimeout);
  if (!pc) co_return pc.error();
  auto conn = co_await quic::dial(*pc, *server, serverAddr, std::move(tls), std::move(cfg));
  if (!conn) {
    (*pc)->close();
    co_return conn.error();
  }
  auto ex = co_await asio::this_coro::executor;
  co_return std::shared_ptr<quic::Connection>(std::make_shared<OwningConnection>(*conn, *pc, ex));
}

Task<Result<std::shared_ptr<quic::Listener>>> ServerTransport::QUICListen(
    std::string protocol, std::string listenAddr, quic::ServerTLSConfig tls, quic::Config cfg,
    std::shared_ptr<obfs::Obfuscator> obfuscator) const {
  const net::Endpoint noPeer;
  auto pc = co_await quicPacketConn(PacketConnSide::server, protocol, listenAddr, noPeer, std::move(obfuscator));
  if (!pc) co_return pc.error();
  auto ex = co_await asio::this_coro::executor;
  auto ln = quic::listen(ex, *pc, std::move(tls), std::move(cfg));
  if (!ln) {
    (*pc)->close();
    co_return ln.error();
  }
  co_return std::shared_ptr<quic::Listener>(std::make_shared<OwningListener>(*ln, *pc, ex));
}

}  // namespace transport
