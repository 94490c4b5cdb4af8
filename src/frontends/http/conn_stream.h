// Lets Beast's readers and writers work on a net::Conn (a tunnel stream, a
// TCP or TLS connection), so HTTP on every side of the proxy goes through
// the same parser and serializer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/task.h"
#include "net/stream.h"

namespace http {

using IOOutcome = std::pair<boost::system::error_code, std::size_t>;

// End of stream becomes asio's eof, which Beast tells apart from failures.
boost::system::error_code toErrorCode(const base::Error& err);

base::Task<IOOutcome> readSome(std::shared_ptr<net::Conn> conn, boost::asio::mutable_buffer buf);
base::Task<IOOutcome> writeAll(std::shared_ptr<net::Conn> conn, std::vector<boost::asio::const_buffer> bufs);

class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ConnStream(std::shared_ptr<net::Conn> conn, executor_type ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  const std::shared_ptr<net::Conn>& conn() const { return conn_; }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, boost::asio::mutable_buffer b) {
          boost::asio::co_spawn(ex_, readSome(conn_, b), [h = std::move(h)](std::exception_ptr, IOOutcome r) mutable {
            std::move(h)(r.first, r.second);
          });
        },
        handler, first);
  }

  // Writes every buffer of the sequence: Beast hands over a header, chunk
  // framing and body pieces together, and one write for all of them keeps
  // them in one segment.
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    std::vector<boost::asio::const_buffer> bufs;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) bufs.push_back(b);
    }
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, std::vector<boost::asio::const_buffer> b) {
          boost::asio::co_spawn(
              ex_, writeAll(conn_, std::move(b)),
              [h = std::move(h)](std::exception_ptr, IOOutcome r) mutable { std::move(h)(r.first, r.second); });
        },
        handler, std::move(bufs));
  }

 private:
  std::shared_ptr<net::Conn> conn_;
  executor_type ex_;
};

}  // namespace http
