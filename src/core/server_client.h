// The server's state for one authenticated client connection: its request
// streams (TCP relays and UDP sessions) and its datagrams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/task_group.h"
#include "core/frag.h"
#include "core/server.h"
#include "core/session_queue.h"
#include "transport/transport.h"

namespace core {

class ServerClient : public std::enable_shared_from_this<ServerClient> {
 public:
  ServerClient(boost::asio::any_io_executor ex, bool v2, std::shared_ptr<quic::Connection> cs,
               std::shared_ptr<const serverShared> shared, std::string auth);

  // Serves request streams until accepting one fails; then closes the
  // connection, cancels the dials and name lookups still in progress, ends
  // every relay (each reported with that error), waits until every task it
  // started has ended and returns that error.
  base::Task<base::Error> run();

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
                              std::shared_ptr<UDPSessionQueue> queue);
  base::Task<void> sendMessage(transport::PUDPConn& conn, UDPMessage msg);
  struct UDPSession {
    std::shared_ptr<transport::PUDPConn> conn;
    // Messages on their way out, in arrival order. Each session resolves and
    // sends its own, so a slow name lookup holds up only its session.
    std::shared_ptr<UDPSessionQueue> queue;
  };
  std::optional<UDPSession> session(std::uint32_t id);
  void removeSession(std::uint32_t id);
  // Runs op unless the connection ends first. Dials, name lookups, a
  // session's sends and relays wait on the outside world, for up to their
  // own limits or for ever, and once the connection has gone nothing can
  // take what they bring: at its end they are cancelled, and none is the
  // result.
  template <class T>
  base::Task<std::optional<T>> unlessEnded(base::Task<T> op);
  base::Task<void> unlessEnded(base::Task<void> op);

  const boost::asio::any_io_executor ex_;
  const bool v2_;
  const std::shared_ptr<quic::Connection> cs_;
  const std::shared_ptr<const serverShared> shared_;  // the server's, for every client
  const transport::ServerTransport& transport_;
  const std::string auth_;
  const net::Endpoint clientAddr_;
  const bool disableUDP_;
  const acl::Router& Router;
  const ServerEvents& Events;
  std::shared_ptr<metrics::Counter> upCounter_, downCounter_;
  std::shared_ptr<metrics::Gauge> connGauge_;

  std::mutex udpSessionMutex_;
  std::unordered_map<std::uint32_t, UDPSession> udpSessionMap_;
  std::uint32_t nextUDPSessionID_ = 0;
  Defragger udpDefragger_;  // only the datagram task uses it
  // Closed once the connection has ended: every wait on it ends then, and
  // every later one at once.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_;
  base::Error endErr_;  // how the connection ended; set before ended_ closes
  // The bytes that all UDP sessions' queues hold together.
  const std::shared_ptr<UDPBacklogBudget> udpBacklog_;
  // Stream workers, the datagram reader and each UDP session's forwarder and
  // sender.
  base::TaskGroup tasks_;
};

}  // namespace core
