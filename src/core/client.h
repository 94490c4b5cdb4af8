// The client end of the tunnel: one QUIC connection to the server at a time,
// a request stream per proxied TCP connection or UDP session, and lazy
// reconnection when a stream request finds the connection ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "congestion/congestion_control.h"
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

class Reconnection;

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
  // with "closed", and so do the requests waiting for a reconnection.
  base::Task<base::Error> Close();
  // Close(), then stops the current connection (its CONNECTION_CLOSE written,
  // its tasks and its carrier ended), then ends the tasks that read its
  // connections' datagrams and hold their UDP sessions, and a reconnection
  // in flight, and waits for them. It blocks: not from the thread the client
  // runs on.
  void stop();

  Client(boost::asio::any_io_executor ex, DialFunc dial, ClientOptions options);  // use NewClient

 private:
  struct OpenedStream {
    std::shared_ptr<ClientConnState> state;
    std::shared_ptr<quic::Stream> stream;
  };

  // A new connection whose handshake succeeded; not yet in use.
  base::Task<base::Result<std::shared_ptr<ClientConnState>>> connectToServer();
  // Makes st the current connection, unless the client has been closed
  // meanwhile; whether it did.
  bool install(std::shared_ptr<ClientConnState> st);
  // Runs one reconnection for everyone waiting on attempt, with the client
  // kept alive until it ends.
  static base::Task<void> reconnect(std::shared_ptr<Client> self, std::shared_ptr<Reconnection> attempt);
  base::Task<void> closeAndStopConnection();
  base::Task<base::Result<ServerHello>> handleControlStream(quic::Connection& conn, quic::Stream& control);
  base::Task<base::Result<OpenedStream>> openStreamWithReconnect();
  base::Task<base::Result<ServerResponse>> request(quic::Stream& stream, ClientRequest req);

  const boost::asio::any_io_executor ex_;
  const DialFunc dial_;
  const ClientOptions options_;

  // Guards the three fields below; never held across a suspension.
  std::mutex mu_;
  std::shared_ptr<ClientConnState> current_;
  bool closed_ = false;
  // The reconnection in flight, if any: owned by the client, not by the
  // request that started it, so a request that goes away ends it for no
  // one else.
  std::shared_ptr<Reconnection> attempt_;
  // Each ends with its connection; closing that is how stop() ends them.
  // The reconnection in flight ends by cancellation.
  base::TaskGroup tasks_;
};

}  // namespace core
