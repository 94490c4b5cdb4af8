/*
 * Binds sockets to a named interface with SO_BINDTODEVICE. The dialer hook and the UDP helper both
 * come down to bindRawConn, which rejects a closed descriptor first and does nothing when no
 * interface is given.
 */
#include "net/sockopt.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "net/udp_conn.h"

namespace net {

base::Error bindRawConn(std::string_view, int fd, const std::optional<net::Interface>& intf) {
  if (fd < 0) return base::Error::FromCode(std::error_code(EBADF, std::system_category()));
  if (!intf) return {};
  // The option takes the name with an explicit length, so no terminating NUL is passed.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, intf->name.data(), static_cast<socklen_t>(intf->name.size())) !=
      0) {
    return base::Error::FromErrno(errno);
  }
  return {};
}

void bindDialer(net::Dialer& dialer, std::optional<net::Interface> intf) {
  dialer.control = [intf = std::move(intf)](std::string_view network, std::string_view, int fd) {
    return bindRawConn(network, fd, intf);
  };
}

base::Error bindUDPConn(std::string_view network, net::UDPConn& conn, const std::optional<net::Interface>& intf) {
  return bindRawConn(network, conn.nativeHandle(), intf);
}

}  // namespace net
