// The client end of the tunnel: one QUIC connection to the server at a time,
// a request stream per proxied TCP connection or UDP session, and lazy
// reconnection when a stream request finds the connection ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "congestion/congestion_control.h"
#include "conns/async_lock.h"
#include "core/protocol.h"
#include "core/session_queue.h"
#include "core/tunnel.h"
#include "quic/quic.h"

namespace obfs {
class Obfuscator;
}
namespace transport {
class ClientTransport;
}

namespace core {

// A new congestion controller for one connection, from a rate in bytes per
// second.
using CongestionFactory = std::function<std::shared_ptr<congestion::CongestionControl>(std::uint64_t refBPS)>;

// "closed"
inline const base::Error& errClientClosed() noexcept { return errorOf(Errc::clientClosed); }

inline constexpr std::size_t sessionHoldBufferSize = 1024;

// State of one QUIC connection of the client: its UDP sessions live and die
// with it, so a session of an old connection never touches a newer one's map.
struct ClientConnState {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> control;  // kept open for the connection's life
  std::shared_mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<UDPSessionQueue>> sessions;
};

// What the client tells the server in its hello, and how it sends.
struct ClientOptions {
  std::string auth;
  std::uint64_t sendBPS = 0;  // upload rate asked for, bytes per second
  std::uint64_t recvBPS = 0;  // download rate asked for
  // Installed after each accepted handshake with the rate the server
  // granted for uploads; none: the QUIC layer's own controller.
  CongestionFactory congestionFactory;
};

// How the client reaches the server, again at every reconnection.
struct DialOptions {
  std::string serverAddr;
  std::string protocol;
  quic::ClientTLSConfig tlsConfig;
  quic::Config quicConfig;
  const transport::ClientTransport* transport = nullptr;  // outlives the client
  std::shared_ptr<obfs::Obfuscator> obfuscator;           // none: no obfuscation
};

class Client final : public TunnelClient, public std::enable_shared_from_this<Client> {
 public:
  // Makes one QUIC connection to the server, ready for its handshake.
  using DialFunc = std::function<base::Task<base::Result<std::shared_ptr<quic::Connection>>>()>;

  static base::Task<base::Result<std::shared_ptr<Client>>> NewClient(DialOptions dial, ClientOptions options);

  // The same client over any way of dialling.
  static base::Task<base::Result<std::shared_ptr<Client>>> NewClientWithDialer(DialFunc dial, ClientOptions options);

  // addr is host:port of the destination.
  base::Task<base::Result<std::shared_ptr<net::Conn>>> dialTCP(std::string addr) override;
  base::Task<base::Result<std::shared_ptr<UDPConn>>> dialUDP() override;
  // Closes the current connection with code 0; every later request fails
  // with "closed".
  base::Task<base::Error> Close();
  // Close(), then stops the current connection (its CONNECTION_CLOSE written,
  // its tasks and its carrier ended), then ends the tasks that read its
  // connections' datagrams and hold their UDP sessions, and waits for them.
  // It blocks: not from the thread the client runs on.
  void stop();

  Client(boost::asio::any_io_executor ex, DialFunc dial, ClientOptions options);  // use NewClient

 private:
  struct OpenedStream {
    std::shared_ptr<ClientConnState> state;
    std::shared_ptr<quic::Stream> stream;
  };

  base::Task<base::Error> connectToServer();
  base::Task<void> closeAndStopConnection();
  base::Task<base::Result<ServerHello>> handleControlStream(quic::Connection& conn, quic::Stream& control);
  base::Task<base::Result<OpenedStream>> openStreamWithReconnect();
  base::Task<base::Result<ServerResponse>> request(quic::Stream& stream, ClientRequest req);

  const boost::asio::any_io_executor ex_;
  const DialFunc dial_;
  const ClientOptions options_;

  // Serialises stream opening, reconnection and closing; guards the two
  // fields below.
  conns::AsyncLock reconnectMutex_;
  std::shared_ptr<ClientConnState> current_;
  bool closed_ = false;
  // Each ends with its connection; closing that is how stop() ends them.
  base::TaskGroup tasks_;
};

}  // namespace core
