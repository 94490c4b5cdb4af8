// A packet connection that passes every datagram through an obfuscator, on
// any carrier packet connection (a UDP socket, emulated TCP), optionally
// behind a fixed-length header that a subclass writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "conns/async_lock.h"
#include "conns/obfs/obfuscator.h"
#include "net/stream.h"

namespace conns {

class ObfsPacketConn : public net::PacketConn, public std::enable_shared_from_this<ObfsPacketConn> {
 public:
  // Both buffers are allocated once and reused for every datagram.
  static constexpr std::size_t bufferSize = 65535;

  // Reads return one packet per datagram that deobfuscates, skipping those
  // that do not; a datagram no longer than the header is returned as an
  // empty read. Reads are serialised among themselves, and so are writes;
  // a read never waits for a write.
  net::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override;
  // Returns buf.size() once the datagram is sent.
  net::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) override;

  // Forwarded to the carrier; closing the wrapper closes it.
  net::Error close() override { return orig_->close(); }
  net::Endpoint localAddr() const override { return orig_->localAddr(); }
  net::Error setDeadline(base::TimePoint t) override { return orig_->setDeadline(t); }
  net::Error setReadDeadline(base::TimePoint t) override { return orig_->setReadDeadline(t); }
  net::Error setWriteDeadline(base::TimePoint t) override { return orig_->setWriteDeadline(t); }
  net::Error setReadBuffer(int bytes) override { return orig_->setReadBuffer(bytes); }
  net::Error setWriteBuffer(int bytes) override { return orig_->setWriteBuffer(bytes); }
  int nativeHandle() const override { return orig_->nativeHandle(); }
  void peerProved(const net::Endpoint& peer) override { orig_->peerProved(peer); }

 protected:
  // Takes over orig.
  ObfsPacketConn(std::shared_ptr<net::PacketConn> orig, std::shared_ptr<obfs::Obfuscator> obfs, std::size_t headerLen);

  // Writes the header of the next datagram (headerLen bytes). Called for every
  // send, under the write side's exclusion, whether or not the send succeeds.
  virtual void writeHeader(std::span<std::uint8_t> /*out*/) {}

 private:
  const std::shared_ptr<net::PacketConn> orig_;
  const std::shared_ptr<obfs::Obfuscator> obfs_;
  const std::size_t headerLen_;
  std::vector<std::uint8_t> readBuf_;
  AsyncLock readLock_;
  std::vector<std::uint8_t> writeBuf_;
  AsyncLock writeLock_;
};

}  // namespace conns
