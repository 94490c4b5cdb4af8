/*
 * Serialises writes to one packet socket with a channel of capacity one used as a lock: sending
 * into it takes the turn, and receiving from it gives the turn back.
 */
#include "frontends/packet_sender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace frontends {

namespace asio = boost::asio;

PacketSender::PacketSender(asio::any_io_executor ex, std::shared_ptr<net::PacketConn> conn)
    : conn_(std::move(conn)), turn_(std::move(ex), 1) {}

base::Task<net::IOResult> PacketSender::writeTo(std::span<const std::uint8_t> buf, net::Endpoint to) {
  // While another write holds the only slot, this send waits.
  auto [ec] = co_await turn_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return net::IOResult{0, base::Error::FromCode(ec)};
  auto r = co_await conn_->writeTo(buf, to);
  // The turn is given back whatever the write returned.
  turn_.try_receive([](boost::system::error_code) {});
  co_return r;
}

}  // namespace frontends
