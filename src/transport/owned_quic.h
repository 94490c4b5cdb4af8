// QUIC connections and listeners that own the packet connection they run on.
// The QUIC layer never closes a packet connection it was given, so without
// these every reconnection would leave a socket behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>

#include "quic/quic.h"

namespace transport {

// Releases the packet connection once the connection is closed (after a
// short linger, so the closing frame can still leave), when it is dropped,
// or on releasePacketConn().
class OwningConnection final : public quic::Connection {
 public:
  OwningConnection(std::shared_ptr<quic::Connection> inner, std::shared_ptr<net::PacketConn> pc,
                   boost::asio::any_io_executor ex)
      : inner_(std::move(inner)), pc_(std::move(pc)), ex_(std::move(ex)) {}
  ~OwningConnection() override;

  // For a connection that has ended on its own.
  void releasePacketConn();

  base::Task<base::Result<std::shared_ptr<quic::Stream>>> openStream() override { return inner_->openStream(); }
  base::Task<base::Result<std::shared_ptr<quic::Stream>>> openStreamSync(base::Duration limit) override {
    return inner_->openStreamSync(limit);
  }
  base::Task<base::Result<std::shared_ptr<quic::Stream>>> acceptStream() override { return inner_->acceptStream(); }
  base::Task<base::Error> sendMessage(std::span<const std::uint8_t> payload) override {
    return inner_->sendMessage(payload);
  }
  base::Task<base::Result<std::vector<std::uint8_t>>> receiveMessage() override { return inner_->receiveMessage(); }
  base::Error closeWithError(std::uint64_t code, std::string reason) override;
  std::optional<quic::CloseInfo> closeInfo() const override { return inner_->closeInfo(); }
  net::Endpoint localAddr() const override { return inner_->localAddr(); }
  net::Endpoint remoteAddr() const override { return inner_->remoteAddr(); }
  void setCongestionControl(std::shared_ptr<congestion::CongestionControl> cc) override {
    inner_->setCongestionControl(std::move(cc));
  }
  void grantFullCredit() override { inner_->grantFullCredit(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }
  // The close has been written once this returns: the socket goes at once.
  base::Task<void> stop() override;

 private:
  std::shared_ptr<quic::Connection> inner_;
  std::shared_ptr<net::PacketConn> pc_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> released_{false};
};

// Releases the packet connection once the listener is closed (closing it
// ends the connections accepted on it, whose closing frames still leave
// during the linger) or dropped.
class OwningListener final : public quic::Listener {
 public:
  OwningListener(std::shared_ptr<quic::Listener> inner, std::shared_ptr<net::PacketConn> pc,
                 boost::asio::any_io_executor ex)
      : inner_(std::move(inner)), pc_(std::move(pc)), ex_(std::move(ex)) {}
  ~OwningListener() override;

  base::Task<base::Result<std::shared_ptr<quic::Connection>>> accept() override { return inner_->accept(); }
  base::Error close() override;
  net::Endpoint addr() const override { return inner_->addr(); }
  base::Task<void> stop() override;

 private:
  std::shared_ptr<quic::Listener> inner_;
  std::shared_ptr<net::PacketConn> pc_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> released_{false};
};

}  // namespace transport
