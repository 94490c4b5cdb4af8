#include "frontends/redirect/orig_dst.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace redirect {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

// From the kernel's netfilter headers, which do not all install cleanly
// beside the C library's.
constexpr int soOriginalDst = 80;      // SO_ORIGINAL_DST, at the IPv4 level
constexpr int ip6tSoOriginalDst = 80;  // IP6T_SO_ORIGINAL_DST, at the IPv6 level

}  // namespace

Result<SockAddr> getOrigDst(int fd) {
  SockAddr sa{};
  socklen_t len = sizeof sa;
  if (::getsockopt(fd, SOL_IPV6, ip6tSoOriginalDst, &sa, &len) == 0) return sa;
  len = sizeof sa;
  if (::getsockopt(fd, SOL_IP, soOriginalDst, &sa, &len) == 0) return sa;
  return Error::FromErrno(errno);
}

Result<net::Endpoint> toEndpoint(const SockAddr& sa) {
  const auto port = static_cast<std::uint16_t>((sa.port[0] << 8) | sa.port[1]);
  if (sa.family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(sa.data.begin(), b.size(), b.begin());
    return net::Endpoint(asio::ip::address_v4(b), port);
  }
  if (sa.family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(sa.data.begin() + 4, b.size(), b.begin());
    return net::Endpoint(asio::ip::address_v6(b), port);
  }
  return Error::New("unknown address family");
}

Result<net::Endpoint> getDestAddr(net::TCPConn& conn) {
  auto sa = getOrigDst(conn.nativeHandle());
  if (!sa) return sa.error();
  return toEndpoint(*sa);
}

}  // namespace redirect
