#include "dns/framing.h"

#include <array>

#include "dns/message.h"

namespace dns {

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out;
  out.reserve(msg.size() + 2);
  // The length goes first as two big-endian bytes, high byte then low.
  out.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// Awaits the two-byte prefix, then exactly that many message bytes.
base::Task<base::Result<std::vector<std::uint8_t>>> readFramed(net::Reader& r) {
  std::array<std::uint8_t, 2> len{};
  if (auto err = co_await net::readFull(r, len); err.failed()) co_return err;
  const std::size_t n = std::size_t(len[0]) << 8 | len[1];
  // A zero length cannot carry a message, so it is refused as malformed.
  if (n == 0) co_return errMalformed();
  std::vector<std::uint8_t> msg(n);
  if (auto err = co_await net::readFull(r, msg); err.failed())
    co_return err.is(base::eof()) ? base::unexpectedEOF() : err;
  co_return msg;
}

}  // namespace dns
