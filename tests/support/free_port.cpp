/*
 * Lets the system pick a free loopback TCP port, then binds UDP to the same number; if UDP fails
 * it tries again, throwing after 100 tries.
 */
#include "free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <stdexcept>

namespace testing_support {

std::uint16_t freePort() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context ctx;
  const auto loopback = ip::make_address("127.0.0.1");
  for (int i = 0; i < 100; ++i) {
    ip::tcp::acceptor a(ctx, ip::tcp::endpoint(loopback, 0));
    auto port = a.local_endpoint().port();
    boost::system::error_code ec;
    ip::udp::socket u(ctx);
    u.open(ip::udp::v4());
    u.bind(ip::udp::endpoint(loopback, port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace testing_support
