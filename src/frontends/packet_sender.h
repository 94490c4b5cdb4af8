// Several tasks answering through one UDP socket: the socket takes one
// write at a time, so writers queue here, in order of arrival.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <span>

#include "base/task.h"
#include "net/stream.h"

namespace frontends {

class PacketSender {
 public:
  PacketSender(boost::asio::any_io_executor ex, std::shared_ptr<net::PacketConn> conn);

  // Writes one datagram once the writes queued before it are done.
  base::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, net::Endpoint to);

 private:
  std::shared_ptr<net::PacketConn> conn_;
  // Holds one token while a write is in flight.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turn_;
};

}  // namespace frontends
