#include "net/udp_conn.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_on.h"
#include "net/errors.h"
#include "net/timed_op.h"

#include <sys/socket.h>

namespace net {

namespace asio = boost::asio;
using asio::use_awaitable;

std::shared_ptr<UDPConn> UDPConn::make(Socket s) { return std::make_shared<UDPConn>(std::move(s)); }

UDPConn::UDPConn(Socket s) : serial_(s.get_executor()), socket_(std::move(s)), deadlines_(serial_.executor()) {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (!ec) local_ = ep;
}

Task<PacketResult> UDPConn::readFrom(std::span<std::uint8_t> buf) {
  if (serial_.here()) co_return co_await readOnStrand(buf);
  co_return co_await base::runOn(serial_.executor(), readOnStrand(buf));
}

Task<IOResult> UDPConn::writeTo(std::span<const std::uint8_t> buf, const Endpoint& to) {
  if (serial_.here()) co_return co_await writeOnStrand(buf, to);
  co_return co_await base::runOn(serial_.executor(), writeOnStrand(buf, to));
}

Task<PacketResult> UDPConn::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return PacketResult{0, {}, errClosed()};
  Endpoint from;
  auto o = co_await runTimed(deadlines_.read, self, [&](auto token) {
    return socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, std::move(token));
  });
  if (o.ec) co_return PacketResult{0, {}, o.error(closing_.closed())};
  co_return PacketResult{o.n, from, {}};
}

Task<IOResult> UDPConn::writeOnStrand(std::span<const std::uint8_t> buf, Endpoint to) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  // An IPv4 destination on an IPv6 socket goes out as a mapped address.
  if (to.address().is_v4() && local_.address().is_v6()) {
    to = Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  auto o = co_await runTimed(deadlines_.write, self, [&](auto token) {
    return socket_.async_send_to(asio::buffer(buf.data(), buf.size()), to, std::move(token));
  });
  if (o.ec) co_return IOResult{0, o.error(closing_.closed())};
  co_return IOResult{o.n, {}};
}

Error UDPConn::close() {
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
}

Error UDPConn::setDeadline(base::TimePoint t) { return deadlines_.setBoth(shared_from_this(), t); }
Error UDPConn::setReadDeadline(base::TimePoint t) { return deadlines_.setRead(shared_from_this(), t); }
Error UDPConn::setWriteDeadline(base::TimePoint t) { return deadlines_.setWrite(shared_from_this(), t); }

Error UDPConn::setReadBuffer(int bytes) {
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  return Error::FromCode(ec);
}

Error UDPConn::setWriteBuffer(int bytes) {
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  return Error::FromCode(ec);
}

int UDPConn::nativeHandle() const { return const_cast<Socket&>(socket_).native_handle(); }

void raiseSocketBuffers(int fd, int bytes) {
  if (fd < 0) return;
  for (auto [plain, force] : {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
    int have = 0;
    socklen_t len = sizeof have;
    // The kernel reports twice the size asked for (its bookkeeping share).
    if (::getsockopt(fd, SOL_SOCKET, plain, &have, &len) == 0 && have / 2 >= bytes) continue;
    if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
  }
}

base::Result<std::shared_ptr<UDPConn>> listenUDP(asio::any_io_executor ex, const Endpoint& ep) {
  UDPConn::Socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) s.bind(ep, ec);
  // The address says which listener of the configuration failed.
  if (ec) return Error::FromCode(ec).wrap("listen udp " + toString(ep));
  return UDPConn::make(std::move(s));
}

}  // namespace net
