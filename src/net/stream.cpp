#include "net/stream.h"

namespace net {

Task<Error> readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto res = co_await r.read(buf.subspan(got));
    got += res.n;
    if (got >= buf.size()) break;
    if (res.err.failed()) {
      if (res.err == base::eof()) co_return got == 0 ? base::eof() : base::unexpectedEOF();
      co_return res.err;
    }
  }
  co_return Error{};
}

}  // namespace net
