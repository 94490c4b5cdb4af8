// Binding outbound sockets to one network interface (SO_BINDTODEVICE), by
// the interface's name at the time each socket is bound.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/dialer.h"
#include "net/interface.h"

namespace net {
class UDPConn;
}

namespace net {

// Every socket the dialer opens from now on is bound before it connects;
// a binding error fails that dial. Replaces any hook the dialer had. Without
// an interface the sockets stay unbound.
void bindDialer(net::Dialer& dialer, std::optional<net::Interface> intf);

// Binds an open UDP socket; without an interface it stays unbound.
base::Error bindUDPConn(std::string_view network, net::UDPConn& conn, const std::optional<net::Interface>& intf);

// The common step: fd is the socket's descriptor, -1 when it is closed.
base::Error bindRawConn(std::string_view network, int fd, const std::optional<net::Interface>& intf);

}  // namespace net
