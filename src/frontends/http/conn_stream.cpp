/*
 * Turns net::Conn reads and writes into the error-code-and-count outcome that ConnStream hands to
 * Beast. End of stream and timeouts become asio's eof and timed_out, and every other failure
 * becomes connection_reset.
 */
#include "frontends/http/conn_stream.h"

#include <boost/asio/error.hpp>

#include <cstring>

namespace http {

namespace asio = boost::asio;

boost::system::error_code toErrorCode(const base::Error& err) {
  if (err.ok()) return {};
  if (err == base::eof()) return asio::error::eof;
  if (base::isTimeout(err)) return asio::error::timed_out;
  return asio::error::connection_reset;
}

base::Task<IOOutcome> readSome(std::shared_ptr<net::Conn> conn, asio::mutable_buffer buf) {
  // An empty buffer completes at once with no error and no bytes.
  if (buf.size() == 0) co_return IOOutcome{};
  auto r = co_await conn->read({static_cast<std::uint8_t*>(buf.data()), buf.size()});
  // Bytes that came with an error are delivered first; the error shows on
  // the next read.
  if (r.n > 0) co_return IOOutcome{{}, r.n};
  // A read that returns no bytes and no error is taken as end of stream.
  co_return IOOutcome{toErrorCode(r.err.failed() ? r.err : base::eof()), 0};
}

base::Task<IOOutcome> writeAll(std::shared_ptr<net::Conn> conn, std::vector<asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (total == 0) co_return IOOutcome{};
  if (bufs.size() == 1) {
    auto r = co_await conn->write({static_cast<const std::uint8_t*>(bufs[0].data()), bufs[0].size()});
    co_return IOOutcome{toErrorCode(r.err), r.n};
  }
  // Several buffers are copied into one so the connection gets a single write.
  std::vector<std::uint8_t> joined(total);
  std::size_t at = 0;
  for (const auto& b : bufs) {
    std::memcpy(joined.data() + at, b.data(), b.size());
    at += b.size();
  }
  auto r = co_await conn->write(joined);
  co_return IOOutcome{toErrorCode(r.err), r.n};
}

}  // namespace http
