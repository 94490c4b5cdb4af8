/*
 * Turns the protocol records into bytes and back. The encoders write fields in declaration order
 * through Encoder, which remembers an oversized field and fails the whole record only at the end.
 * The stream readers await the same fields one by one and stop at the first error. The datagram
 * parsers walk a span through Decoder, whose first error sticks and is checked once after the last
 * field. Readers and parsers must keep the encoders' field order.
 */
#include "core/protocol.h"

#include <array>

namespace core {

using base::Error;
using base::Result;
using base::Task;

namespace {

class Encoder {
 public:
  explicit Encoder(std::size_t size) { out_.reserve(size); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  // The length field always follows the actual length of the bytes.
  template <class Range>
  void field(const Range& bytes) {
    if (bytes.size() > maxFieldLength) {
      // The field is skipped, not truncated; later fields are still appended, but done() discards
      // everything.
      tooLong_ = true;
      return;
    }
    u16(static_cast<std::uint16_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  Result<Bytes> done() && {
    if (tooLong_) return errFieldTooLong();
    return std::move(out_);
  }

 private:
  void be(std::uint64_t v, int width) {
    // Writes the most significant byte first: be(0x0102, 2) appends 0x01, then 0x02.
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes out_;
  bool tooLong_ = false;
};

template <std::size_t N>
std::uint64_t beValue(const std::array<std::uint8_t, N>& b) {
  std::uint64_t v = 0;
  // Folds the bytes big-endian; N is at most 8 for the integer types readInt is used with.
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// Reads one fixed-size big-endian integer field from a stream.
template <class T>
Task<Error> readInt(net::Reader& r, T& out) {
  std::array<std::uint8_t, sizeof(T)> b{};
  auto err = co_await readFull(r, b);
  // out keeps its old value when the read fails.
  if (err.ok()) out = static_cast<T>(beValue(b));
  co_return err;
}

Task<Error> readBool(net::Reader& r, bool& out) {
  std::uint8_t v = 0;
  auto err = co_await readInt(r, v);
  out = v != 0;
  co_return err;
}

Task<Error> readText(net::Reader& r, std::string& out) {
  std::uint16_t n = 0;
  if (auto err = co_await readInt(r, n); err.failed()) co_return err;
  // Sizes the string to the announced length, so readFull takes exactly n bytes and leaves the
  // next record unread.
  out.assign(n, '\0');
  co_return co_await readFull(r, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
}

Task<Error> readRate(net::Reader& r, TransmissionRate& out) {
  // Reads SendBPS before RecvBPS, the order encode writes them in.
  if (auto err = co_await readInt(r, out.SendBPS); err.failed()) co_return err;
  co_return co_await readInt(r, out.RecvBPS);
}

// Field-by-field decoding of one datagram, with the stream readers' end
// errors so both kinds of record fail alike.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> b) : b_(b) {}

  template <class T>
  void integer(T& out) {
    std::uint64_t v = 0;
    if (!take(sizeof(T), [&](std::span<const std::uint8_t> f) {
          for (auto x : f) v = (v << 8) | x;
        }))
      return;
    out = static_cast<T>(v);
  }
  template <class Container>
  void field(Container& out) {
    std::uint16_t n = 0;
    integer(n);
    // When the length could not be read, out is left untouched and no data is taken.
    if (err_.failed()) return;
    take(n, [&](std::span<const std::uint8_t> f) { out.assign(f.begin(), f.end()); });
  }
  const Error& error() const { return err_; }

 private:
  template <class F>
  bool take(std::size_t n, F&& f) {
    // After the first error, every later field does nothing, so callers check error() once after
    // the last field.
    if (err_.failed()) return false;
    if (b_.size() < n) {
      // Running out exactly at a field boundary gives eof, and a partial field gives
      // unexpectedEOF. For example, with 0 bytes left a 2-byte length gives eof, and with 3 left a
      // 4-byte SessionID gives unexpectedEOF.
      err_ = b_.empty() && n > 0 ? base::eof() : base::unexpectedEOF();
      return false;
    }
    f(b_.first(n));
    b_ = b_.subspan(n);
    return true;
  }

  std::span<const std::uint8_t> b_;
  Error err_;
};

}  // namespace

Result<Bytes> encode(const ClientHello& r) {
  // 18 bytes: two 8-byte rates plus the 2-byte Auth length.
  Encoder e(18 + r.Auth.size());
  e.u64(r.Rate.SendBPS);
  e.u64(r.Rate.RecvBPS);
  e.field(r.Auth);
  return std::move(e).done();
}

Result<Bytes> encode(const ServerHello& r) {
  // 19 bytes: a boolean, two 8-byte rates and the 2-byte Message length.
  Encoder e(19 + r.Message.size());
  e.boolean(r.OK);
  e.u64(r.Rate.SendBPS);
  e.u64(r.Rate.RecvBPS);
  e.field(r.Message);
  return std::move(e).done();
}

Result<Bytes> encode(const ClientRequest& r) {
  Encoder e(5 + r.Host.size());
  e.boolean(r.UDP);
  e.field(r.Host);
  e.u16(r.Port);
  return std::move(e).done();
}

Result<Bytes> encode(const ServerResponse& r) {
  Encoder e(7 + r.Message.size());
  e.boolean(r.OK);
  e.u32(r.UDPSessionID);
  e.field(r.Message);
  return std::move(e).done();
}

Result<Bytes> encode(const UDPMessage& r) {
  // Size() counts 14 fixed bytes: SessionID 4, two lengths of 2, Port 2, MsgID 2, and one byte
  // each for FragID and FragCount.
  Encoder e(r.Size());
  e.u32(r.SessionID);
  e.field(r.Host);
  e.u16(r.Port);
  e.u16(r.MsgID);
  e.u8(r.FragID);
  e.u8(r.FragCount);
  e.field(r.Data);
  return std::move(e).done();
}

Result<Bytes> encode(const UDPMessageV2& r) {
  // 10 bytes: SessionID 4, two lengths of 2 and Port 2.
  Encoder e(10 + r.Host.size() + r.Data.size());
  e.u32(r.SessionID);
  e.field(r.Host);
  e.u16(r.Port);
  e.field(r.Data);
  return std::move(e).done();
}

// Reads what follows the version byte, which the caller has consumed already.
Task<Result<ClientHello>> readClientHello(net::Reader& r) {
  ClientHello h;
  if (auto err = co_await readRate(r, h.Rate); err.failed()) co_return err;
  if (auto err = co_await readText(r, h.Auth); err.failed()) co_return err;
  co_return h;
}

Task<Result<ServerHello>> readServerHello(net::Reader& r) {
  ServerHello h;
  if (auto err = co_await readBool(r, h.OK); err.failed()) co_return err;
  if (auto err = co_await readRate(r, h.Rate); err.failed()) co_return err;
  if (auto err = co_await readText(r, h.Message); err.failed()) co_return err;
  co_return h;
}

Task<Result<ClientRequest>> readClientRequest(net::Reader& r) {
  ClientRequest q;
  if (auto err = co_await readBool(r, q.UDP); err.failed()) co_return err;
  if (auto err = co_await readText(r, q.Host); err.failed()) co_return err;
  if (auto err = co_await readInt(r, q.Port); err.failed()) co_return err;
  co_return q;
}

Task<Result<ServerResponse>> readServerResponse(net::Reader& r) {
  ServerResponse s;
  if (auto err = co_await readBool(r, s.OK); err.failed()) co_return err;
  if (auto err = co_await readInt(r, s.UDPSessionID); err.failed()) co_return err;
  if (auto err = co_await readText(r, s.Message); err.failed()) co_return err;
  co_return s;
}

// FragID and FragCount are returned as read and are not checked against each other here.
Result<UDPMessage> parseUDPMessage(std::span<const std::uint8_t> b) {
  Decoder d(b);
  UDPMessage m;
  d.integer(m.SessionID);
  d.field(m.Host);
  d.integer(m.Port);
  d.integer(m.MsgID);
  d.integer(m.FragID);
  d.integer(m.FragCount);
  d.field(m.Data);
  if (d.error().failed()) return d.error();
  return m;
}

Result<UDPMessageV2> parseUDPMessageV2(std::span<const std::uint8_t> b) {
  Decoder d(b);
  UDPMessageV2 m;
  d.integer(m.SessionID);
  d.field(m.Host);
  d.integer(m.Port);
  d.field(m.Data);
  if (d.error().failed()) return d.error();
  return m;
}

}  // namespace core
