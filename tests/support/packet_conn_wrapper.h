// A packet connection that hands every call to another, for the tests'
// wrappers to override only the calls they watch or change.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "net/stream.h"

namespace testing_support {

// Each override forwards to inner_ unchanged and returns its result, so a subclass overrides only
// the calls it watches and the rest behave as the wrapped connection.
class PacketConnWrapper : public net::PacketConn {
 public:
  explicit PacketConnWrapper(std::shared_ptr<net::PacketConn> inner) : inner_(std::move(inner)) {}

  // Returns the inner connection's task itself rather than awaiting it, so the wrapper adds no
  // coroutine frame of its own.
  net::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override { return inner_->readFrom(buf); }
  net::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) override {
    return inner_->writeTo(buf, to);
  }
  net::Error close() override { return inner_->close(); }
  net::Endpoint localAddr() const override { return inner_->localAddr(); }
  net::Error setDeadline(base::TimePoint t) override { return inner_->setDeadline(t); }
  net::Error setReadDeadline(base::TimePoint t) override { return inner_->setReadDeadline(t); }
  net::Error setWriteDeadline(base::TimePoint t) override { return inner_->setWriteDeadline(t); }
  net::Error setReadBuffer(int bytes) override { return inner_->setReadBuffer(bytes); }
  net::Error setWriteBuffer(int bytes) override { return inner_->setWriteBuffer(bytes); }
  int nativeHandle() const override { return inner_->nativeHandle(); }
  void peerProved(const net::Endpoint& peer) override { inner_->peerProved(peer); }

 protected:
  // Protected so subclasses can reach the inner connection directly; shared ownership keeps it
  // alive as long as the wrapper.
  std::shared_ptr<net::PacketConn> inner_;
};

}  // namespace testing_support
