/*
 * Supplies the default vectored read and write, and readFull, built only on the single-buffer
 * read() and write() of the interfaces.
 */
#include "net/stream.h"

namespace net {

Task<IOResult> Reader::readVectored(std::span<const std::span<std::uint8_t>> pieces) {
  // No pieces means zero bytes and no error, without calling read().
  if (pieces.empty()) co_return IOResult{};
  co_return co_await read(pieces[0]);
}

Task<IOResult> Writer::writeVectored(std::span<const std::span<const std::uint8_t>> pieces) {
  IOResult total;
  for (auto piece : pieces) {
    auto r = co_await write(piece);
    total.n += r.n;
    if (r.err.failed()) {
      total.err = std::move(r.err);
      break;
    }
  }
  co_return total;
}

Task<Error> readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto res = co_await r.read(buf.subspan(got));
    got += res.n;
    // A read that fills the buffer counts as success even if an error such as eof came with its
    // last bytes.
    if (got >= buf.size()) break;
    if (res.err.failed()) {
      if (res.err == base::eof()) co_return got == 0 ? base::eof() : base::unexpectedEOF();
      co_return res.err;
    }
  }
  co_return Error{};
}

}  // namespace net
