// The server's state for one authenticated client connection: its request
// streams (TCP relays and UDP sessions) and its datagrams.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/frag.h"
#include "core/server.h"
#include "core/session_queue.h"
#include "transport/transport.h"

namespace core {

class serverClient : public std::enable_shared_from_this<serverClient> {
 public:
  serverClient(boost::asio::any_io_executor ex, bool v2, std::shared_ptr<quic::Connection> cs,
               std::shared_ptr<const serverShared> shared, std::string auth);

  // Serves request streams until accepting one fails; returns that error.
  base::Task<base::Error> Run();

 private:
  base::Task<void> worker(std::shared_ptr<quic::Stream> stream);
  base::Task<void> handleStream(std::shared_ptr<quic::Stream> stream);
  base::Task<void> handleTCP(std::shared_ptr<quic::Stream> stream, std::string host, std::uint16_t port);
  base::Task<void> handleUDP(std::shared_ptr<quic::Stream> stream);
  base::Task<void> forward(std::shared_ptr<transport::PUDPConn> conn, std::uint32_t id,
                           std::shared_ptr<quic::Stream> stream);
  base::Task<void> receiveDatagrams();
  base::Task<void> handleMessage(std::vector<std::uint8_t> payload);
  base::Task<void> sendQueued(std::uint32_t id, std::shared_ptr<transport::PUDPConn> conn,
                              std::shared_ptr<udpSessionQueue> queue);
  base::Task<void> sendMessage(transport::PUDPConn& conn, udpMessage msg);
  struct udpSession {
    std::shared_ptr<transport::PUDPConn> conn;
    // Messages on their way out, in arrival order. Each session resolves and
    // sends its own, so a slow name lookup holds up only its session.
    std::shared_ptr<udpSessionQueue> queue;
  };
  std::optional<udpSession> session(std::uint32_t id);
  void removeSession(std::uint32_t id);

  const boost::asio::any_io_executor ex_;
  const bool V2;
  const std::shared_ptr<quic::Connection> CS;
  const std::shared_ptr<const serverShared> shared_;  // the server's, for every client
  const transport::ServerTransport& Transport;
  const std::string Auth;
  const net::Endpoint ClientAddr;
  const bool DisableUDP;
  const acl::Router& Router;
  const ServerEvents& Events;
  std::shared_ptr<metrics::Counter> UpCounter, DownCounter;
  std::shared_ptr<metrics::Gauge> ConnGauge;

  std::mutex udpSessionMutex;
  std::unordered_map<std::uint32_t, udpSession> udpSessionMap;
  std::uint32_t nextUDPSessionID = 0;
  defragger udpDefragger;  // only the datagram task uses it
};

}  // namespace core
