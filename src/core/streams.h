// The adapters around request streams: the wrapper every request stream gets
// on both ends, and the byte-stream connection the client hands to its
// front-ends.
#pragma once

#include <memory>

#include "quic/quic.h"

namespace core {

// Closing aborts the receiving direction with code 0 before finishing the
// sending direction, so the peer's pending write fails instead of hanging.
class WrappedQUICStream final : public quic::Stream {
 public:
  explicit WrappedQUICStream(std::shared_ptr<quic::Stream> s) : Stream(std::move(s)) {}

  base::Task<net::IOResult> read(std::span<std::uint8_t> buf) override { return Stream->read(buf); }
  base::Task<net::IOResult> write(std::span<const std::uint8_t> buf) override { return Stream->write(buf); }
  base::Error close() override {
    Stream->cancelRead(0);
    return Stream->close();
  }
  base::Error closeWrite() override { return Stream->closeWrite(); }
  base::Error abort() override { return Stream->abort(); }
  std::int64_t streamID() const override { return Stream->streamID(); }
  void cancelRead(std::uint64_t code) override { Stream->cancelRead(code); }
  void cancelWrite(std::uint64_t code) override { Stream->cancelWrite(code); }
  base::Error setDeadline(base::TimePoint t) override { return Stream->setDeadline(t); }
  base::Error setReadDeadline(base::TimePoint t) override { return Stream->setReadDeadline(t); }
  base::Error setWriteDeadline(base::TimePoint t) override { return Stream->setWriteDeadline(t); }
  base::Task<base::Result<std::size_t>> writableSpace(std::span<std::span<std::uint8_t>> rooms) override {
    return Stream->writableSpace(rooms);
  }
  base::Error commitWrite(std::size_t n) override { return Stream->commitWrite(n); }
  base::Task<base::Result<std::size_t>> readableData(std::span<std::span<const std::uint8_t>> pieces) override {
    return Stream->readableData(pieces);
  }
  void consumeRead(std::size_t n) override { Stream->consumeRead(n); }

  const std::shared_ptr<quic::Stream> Stream;
};

// A proxied TCP connection: the request stream, with the QUIC connection's
// addresses as they were when it was dialled (the remote one is the tunnel
// server's, never the destination's).
class QUICConn final : public net::Conn {
 public:
  QUICConn(std::shared_ptr<quic::Stream> orig, net::Endpoint local, net::Endpoint remote)
      : Orig(std::move(orig)), PseudoLocalAddr(local), PseudoRemoteAddr(remote) {}

  base::Task<net::IOResult> read(std::span<std::uint8_t> buf) override { return Orig->read(buf); }
  base::Task<net::IOResult> write(std::span<const std::uint8_t> buf) override { return Orig->write(buf); }
  base::Error close() override { return Orig->close(); }
  base::Error closeWrite() override { return Orig->closeWrite(); }
  base::Error abort() override { return Orig->abort(); }
  base::Error setDeadline(base::TimePoint t) override { return Orig->setDeadline(t); }
  base::Error setReadDeadline(base::TimePoint t) override { return Orig->setReadDeadline(t); }
  base::Error setWriteDeadline(base::TimePoint t) override { return Orig->setWriteDeadline(t); }
  net::Endpoint localAddr() const override { return PseudoLocalAddr; }
  net::Endpoint remoteAddr() const override { return PseudoRemoteAddr; }

  const std::shared_ptr<quic::Stream> Orig;
  const net::Endpoint PseudoLocalAddr;
  const net::Endpoint PseudoRemoteAddr;
};

}  // namespace core
