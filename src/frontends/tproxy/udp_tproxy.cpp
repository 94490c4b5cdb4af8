#include "frontends/tproxy/udp_tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/local_frames.h"
#include "frontends/listen.h"
#include "frontends/tproxy/own_address.h"
#include "frontends/tproxy/transparent.h"
#include "net/host_port.h"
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

// A socket that sends from `from` (not necessarily a local address) to `to`
// and receives what `to` sends to `from`.
Result<std::shared_ptr<net::UDPConn>> replySocket(asio::any_io_executor ex, const net::Endpoint& from,
                                                  const net::Endpoint& to) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(from.protocol(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error::FromCode(ec);
  if (Error err = setTransparent(s.native_handle(), from.address().is_v6()); err.failed()) return err;
  s.bind(from, ec);
  if (!ec) s.connect(to, ec);
  if (ec) return Error::FromCode(ec);
  return net::UDPConn::make(std::move(s));
}

// A source other than the destination that the server reported answers
// from, with the flow's socket of that address.
struct OtherSource {
  net::Endpoint addr;
  std::string text;
  std::shared_ptr<net::UDPConn> socket;
};

// One flow's shared state: the first end reported closes every socket and
// the session and is the one the callback hears; the other side's end that
// this causes is dropped.
struct Flow {
  std::shared_ptr<UDPTProxy> proxy;
  HostAddresses* host = nullptr;     // the proxy's
  base::TaskGroup* tasks = nullptr;  // the proxy's
  asio::any_io_executor ex;
  net::Endpoint src, dst;
  std::string dstText;
  std::shared_ptr<net::UDPConn> reply;
  std::shared_ptr<core::UDPConn> session;

  std::mutex mu;
  bool ended = false;
  std::vector<OtherSource> others;

  void end(const Error& err) {
    std::vector<OtherSource> closing;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      closing.swap(others);
    }
    reply->close();
    for (const auto& o : closing) o.socket->close();
    session->Close();
    proxy->Events.error(src, dst, err);
  }
  void extend() { reply->setDeadline(base::Clock::now() + proxy->Timeout); }

  // The source of an answer as the server reported it, if the application
  // can be answered from there: a unicast IP address and port of its own
  // family that is not this host's. A socket bound to this host's address
  // would take the application's traffic for the host's own services; one
  // bound to a multicast or broadcast address sends from the host's own.
  std::optional<net::Endpoint> checkedSource(const std::string& text) const {
    if (text == dstText) return dst;
    auto [hostText, port, err] = net::splitHostPort(text);
    if (err.failed() || port == 0) return std::nullopt;
    const auto ip = net::parseIP(hostText);
    if (!ip) return std::nullopt;
    const net::Endpoint from = unmapped(net::Endpoint(*ip, port));
    if (from == dst) return from;
    const auto a = from.address();
    if (a.is_unspecified() || a.is_multicast() || a.is_v4() != src.address().is_v4() || host->contains(a) ||
        host->isBroadcast(a)) {
      return std::nullopt;
    }
    return from;
  }

  void forget(const std::shared_ptr<net::UDPConn>& socket) {
    {
      std::lock_guard lock(mu);
      std::erase_if(others, [&](const OtherSource& o) { return o.socket == socket; });
    }
    socket->close();
  }
};

Task<void> otherToTunnel(std::shared_ptr<Flow> f, OtherSource o);

// The flow's socket for an answer from `from`, made for the first answer
// from there while the flow keeps fewer than maxOtherSources; nothing
// where none can be made.
std::shared_ptr<net::UDPConn> socketFor(const std::shared_ptr<Flow>& f, const net::Endpoint& from) {
  if (from == f->dst) return f->reply;
  OtherSource added;
  {
    std::lock_guard lock(f->mu);
    if (f->ended) return nullptr;
    for (const auto& o : f->others) {
      if (o.addr == from) return o.socket;
    }
    if (f->others.size() >= maxOtherSources) return nullptr;
    auto s = replySocket(f->ex, from, f->src);
    if (!s) return nullptr;
    added = OtherSource{from, net::toString(from), *s};
    f->others.push_back(added);
  }
  // Not under the lock: a member may start running at once.
  auto socket = added.socket;
  if (!f->tasks->spawn(socket->serial().executor(), otherToTunnel(f, added), [socket] { socket->close(); })) {
    f->forget(socket);
    return nullptr;
  }
  return socket;
}

Task<void> tunnelToLocal(std::shared_ptr<Flow> f) {
  for (;;) {
    auto m = co_await f->session->ReadFrom();
    if (m.err.failed()) {
      f->end(m.err);
      co_return;
    }
    // Never under another address than the one it came from: an answer
    // that cannot be delivered from there is dropped, and keeps the flow
    // no longer alive.
    const auto from = f->checkedSource(m.addr);
    if (!from) continue;
    auto socket = socketFor(f, *from);
    if (!socket) continue;
    auto w = co_await socket->writeTo(m.payload, f->src);
    if (w.err.failed()) {
      if (socket == f->reply) {
        f->end(w.err);
        co_return;
      }
      // That source's socket alone: the next answer from there makes another.
      f->forget(socket);
      continue;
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

// What the application sends to another source reaches that source's socket
// (connected to the application, it is the kernel's choice for them) and
// goes through the flow's session, so it leaves the server from the port
// the source wrote to. Runs on the socket's own serial; it holds a buffer
// only while a datagram waits, as a flow may have many such sockets.
Task<void> otherToTunnel(std::shared_ptr<Flow> f, OtherSource o) {
  for (;;) {
    if (auto ec = co_await o.socket->waitReadable(); ec) break;
    std::vector<std::uint8_t> buf(65535);
    auto r = co_await o.socket->readFrom(buf);
    if (r.err.failed()) break;
    if (r.n == 0) continue;
    if (Error err = co_await f->session->WriteTo(std::span<const std::uint8_t>(buf.data(), r.n), o.text);
        err.failed()) {
      f->end(err);
      co_return;
    }
    f->extend();
  }
  f->forget(o.socket);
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
    f->host = &hostAddresses_;
    f->tasks = &sessions_;
    f->ex = ex;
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
