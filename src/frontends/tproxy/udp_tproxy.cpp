#include "frontends/tproxy/udp_tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/local_frames.h"
#include "frontends/listen.h"
#include "frontends/tproxy/own_address.h"
#include "frontends/tproxy/transparent.h"
#include "net/udp_conn.h"

namespace tproxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;
using udp = asio::ip::udp;

namespace {

Error setOption(int fd, int level, int name) {
  const int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof on) != 0) return Error::FromErrno(errno);
  return {};
}

Result<udp::socket> openListener(asio::any_io_executor ex, const udp::endpoint& ep) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec);
  const bool v6 = ep.address().is_v6();
  if (v6 && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  if (ec) return Error::FromCode(ec);
  const int fd = s.native_handle();
  if (Error err = setTransparent(fd, v6); err.failed()) return err;
  // IPv4 datagrams on a dual-stack socket carry the IPv4-level message.
  if (Error err = setOption(fd, SOL_IP, IP_RECVORIGDSTADDR); err.failed()) return err;
  if (v6) {
    if (Error err = setOption(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR); err.failed()) return err;
  }
  s.bind(ep, ec);
  if (ec) return Error::FromCode(ec);
  return s;
}

Result<udp::socket> listenTransparentUDP(asio::any_io_executor ex, const net::Endpoint& addr) {
  auto s = openListener(ex, addr);
  if (!s && addr.address().is_v6() && addr.address().is_unspecified()) {
    boost::system::error_code ec;
    udp::socket probe(ex);
    probe.open(udp::v6(), ec);
    if (ec) return openListener(ex, {asio::ip::address_v4::any(), addr.port()});
  }
  return s;
}

// A socket that sends from dst (not necessarily a local address) to src and
// receives what src sends to dst.
Result<std::shared_ptr<net::UDPConn>> replySocket(asio::any_io_executor ex, const net::Endpoint& dst,
                                                  const net::Endpoint& src) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(dst.protocol(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error::FromCode(ec);
  if (Error err = setTransparent(s.native_handle(), dst.address().is_v6()); err.failed()) return err;
  s.bind(dst, ec);
  if (!ec) s.connect(src, ec);
  if (ec) return Error::FromCode(ec);
  return net::UDPConn::make(std::move(s));
}

// One flow's shared state: the first end reported closes both sides and is
// the one the callback hears; the other side's end that this causes is
// dropped.
struct Flow {
  std::shared_ptr<UDPTProxy> proxy;
  net::Endpoint src, dst;
  std::string dstText;
  std::shared_ptr<net::UDPConn> reply;
  std::shared_ptr<core::UDPConn> session;
  std::atomic<bool> ended{false};

  void end(const Error& err) {
    if (ended.exchange(true)) return;
    reply->close();
    session->Close();
    proxy->Events.error(src, dst, err);
  }
  void extend() { reply->setDeadline(base::Clock::now() + proxy->Timeout); }
};

Task<void> tunnelToLocal(std::shared_ptr<Flow> f) {
  for (;;) {
    auto m = co_await f->session->ReadFrom();
    if (m.err.failed()) {
      f->end(m.err);
      co_return;
    }
    auto w = co_await f->reply->writeTo(m.payload, f->src);
    if (w.err.failed()) {
      f->end(w.err);
      co_return;
    }
    f->extend();
  }
}

Task<void> localToTunnel(std::shared_ptr<Flow> f) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    f->extend();
    auto r = co_await f->reply->readFrom(buf);
    if (r.n > 0) {
      if (Error err = co_await f->session->WriteTo(std::span<const std::uint8_t>(buf.data(), r.n), f->dstText);
          err.failed()) {
        f->end(err);
        co_return;
      }
    }
    if (r.err.failed()) {
      f->end(r.err);
      co_return;
    }
  }
}

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> UDPTProxy::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  auto opened = listenTransparentUDP(ex, ListenAddr);
  if (!opened) co_return opened.error();
  udp::socket socket = std::move(opened).value();
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      socket.close();
      co_return Error::FromCode(ec);
    }
    auto received = receiveDiverted(socket.native_handle(), buf);
    if (!received) {
      socket.close();
      co_return received.error();
    }
    if (!*received) continue;
    const Datagram& d = **received;
    // Nothing can be answered for a datagram without its destination: it
    // alone is dropped, the socket keeps serving.
    if (d.n == 0 || !d.dst) continue;
    const net::Endpoint src = unmapped(d.src);
    const net::Endpoint dst = unmapped(*d.dst);
    // For this host itself, the listener included: carried, it would come
    // back. Dropped like one without a destination.
    if (hostAddresses_.contains(dst.address())) continue;
    Events.conn(src, dst);
    auto reply = replySocket(ex, dst, src);
    if (!reply) {
      Events.error(src, dst, reply.error());
      continue;
    }
    auto session = co_await VeClient->dialUDP();
    if (!session) {
      Events.error(src, dst, session.error());
      (*reply)->close();
      continue;
    }
    auto f = std::make_shared<Flow>();
    f->proxy = shared_from_this();
    f->src = src;
    f->dst = dst;
    f->dstText = net::toString(dst);
    f->reply = *reply;
    f->session = *session;
    co_await f->session->WriteTo(std::span<const std::uint8_t>(buf.data(), d.n), f->dstText);
    // Their reads take no cancellation: closing what they read ends them.
    sessions_.spawn(ex, tunnelToLocal(f), [f] { f->session->Close(); });
    sessions_.spawn(ex, localToTunnel(f), [f] { f->reply->close(); });
  }
}
VELMORIC_LOCAL_FRAMES_END

Task<Result<std::shared_ptr<UDPTProxy>>> NewUDPTProxy(ListenOptions options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto t = std::make_shared<UDPTProxy>();
  t->VeClient = std::move(options.client);
  t->ListenAddr = *addr;
  t->Timeout = options.timeout == base::Duration::zero() ? defaultUDPTimeout : options.timeout;
  t->Events = std::move(options.events);
  co_return t;
}

}  // namespace tproxy
