#include "conns/obfs_packet_conn.h"

#include <system_error>

namespace conns {

ObfsPacketConn::ObfsPacketConn(std::shared_ptr<net::PacketConn> orig, std::shared_ptr<obfs::Obfuscator> obfs,
                               std::size_t headerLen)
    : orig_(std::move(orig)),
      obfs_(std::move(obfs)),
      headerLen_(headerLen),
      readBuf_(bufferSize),
      writeBuf_(bufferSize) {}

net::Task<net::PacketResult> ObfsPacketConn::readFrom(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    co_await readLock_.lock();
    AsyncLock::Holder held(readLock_);
    auto r = co_await orig_->readFrom(readBuf_);
    // An error (a passed deadline, a closed carrier) ends the read at once,
    // even while undecodable datagrams are being skipped.
    if (r.n <= headerLen_) co_return net::PacketResult{0, r.from, r.err};
    std::size_t m = obfs_->deobfuscate(std::span(readBuf_).subspan(headerLen_, r.n - headerLen_), buf);
    if (m > 0 || r.err.failed()) co_return net::PacketResult{m, r.from, r.err};
    // Undecodable (too short, or larger than buf): drop it and read the next.
  }
}

net::Task<net::IOResult> ObfsPacketConn::writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) {
  auto self = shared_from_this();
  co_await writeLock_.lock();
  AsyncLock::Holder held(writeLock_);
  writeHeader(std::span(writeBuf_).first(headerLen_));
  std::size_t k = obfs_->obfuscate(buf, std::span(writeBuf_).subspan(headerLen_));
  // A packet that does not fit the write buffer once obfuscated is refused
  // rather than sent cut short.
  if (k < buf.size()) co_return net::IOResult{0, net::Error::FromCode(std::make_error_code(std::errc::message_size))};
  auto r = co_await orig_->writeTo(std::span(writeBuf_).first(headerLen_ + k), to);
  if (r.err.failed()) co_return net::IOResult{0, r.err};
  co_return net::IOResult{buf.size(), {}};
}

}  // namespace conns
