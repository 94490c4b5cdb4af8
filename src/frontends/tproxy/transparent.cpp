/*
 * Builds sockets for transparently diverted traffic. unmapped turns mapped IPv6 endpoints into
 * IPv4. setTransparent sets the family's transparent option. listenTransparentTCP opens a
 * listening acceptor through openAcceptor and falls back to IPv4 where IPv6 cannot be opened.
 * receiveDiverted reads one datagram with recvmsg and takes its original destination from the
 * control messages.
 */
#include "frontends/tproxy/transparent.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>

namespace tproxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;

net::Endpoint unmapped(const net::Endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  }
  return e;
}

Error setTransparent(int fd, bool v6) {
  const int on = 1;
  const int rc = v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on)
                    : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  // The errno is passed on unchanged, so a refusal for lack of privilege reaches the caller as it
  // is.
  if (rc != 0) return Error::FromErrno(errno);
  return {};
}

namespace {

Result<asio::ip::tcp::acceptor> openAcceptor(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Only the IPv6 wildcard turns v6_only off, so IPv4 connections arrive on the same socket as
  // mapped addresses; the option is set before bind.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) return Error::FromCode(ec);
  if (Error err = setTransparent(acc.native_handle(), ep.address().is_v6()); err.failed()) return err;
  acc.bind(ep, ec);
  // listen runs only after a successful bind, so the single check that follows covers both.
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec);
  return acc;
}

}  // namespace

Result<asio::ip::tcp::acceptor> listenTransparentTCP(asio::any_io_executor ex, const net::Endpoint& addr) {
  auto acc = openAcceptor(ex, net::toTCP(addr));
  if (!acc && addr.address().is_v6() && addr.address().is_unspecified()) {
    // Only a missing IPv6 stack falls back: a refused transparent option
    // must reach the caller as it is.
    boost::system::error_code ec;
    // A fresh IPv6 socket is opened only to learn whether the stack exists; any other failure of
    // the first attempt is returned.
    asio::ip::tcp::acceptor probe(ex);
    probe.open(asio::ip::tcp::v6(), ec);
    // The port is kept; only the address changes to the IPv4 wildcard.
    if (ec) return openAcceptor(ex, {asio::ip::address_v4::any(), addr.port()});
  }
  return acc;
}

// One non-blocking receive; nothing when no datagram is waiting.
base::Result<std::optional<Datagram>> receiveDiverted(int fd, std::vector<std::uint8_t>& buf) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  // Room for one IPv6 and one IPv4 original-destination message, since a dual-stack socket may
  // report either.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sockaddr_in6)) + CMSG_SPACE(sizeof(sockaddr_in))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // EINTR is treated like an empty queue, so the caller simply waits for readability again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Datagram>();
    return Error::FromErrno(errno);
  }
  Datagram d;
  d.n = static_cast<std::size_t>(n);
  // The sender's sockaddr is copied into the endpoint's storage, and its size is set to the length
  // the kernel returned.
  std::memcpy(d.src.data(), &from, std::min<std::size_t>(msg.msg_namelen, d.src.capacity()));
  d.src.resize(msg.msg_namelen);
  // With truncated control data, no destination is read from a cut message; dst stays absent and
  // the caller drops the datagram.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::optional<Datagram>(d);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The length check ensures the payload holds a whole sockaddr before it is copied.
    const bool v4 =
        c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in));
    const bool v6 =
        c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6));
    if (!v4 && !v6) continue;
    net::Endpoint dst;
    const std::size_t len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(dst.data(), CMSG_DATA(c), len);
    dst.resize(len);
    // If more than one message matches, the last one wins.
    d.dst = dst;
  }
  return std::optional<Datagram>(d);
}

}  // namespace tproxy
