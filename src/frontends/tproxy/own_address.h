// Whether traffic reached a transparent entry point without any diversion,
// addressed to the listener itself: its destination is then the listener's
// own address, and carrying it through the tunnel, where the server can
// reach that address, only brings it back here as a new connection, again
// and again.
#pragma once

#include "net/addr.h"

namespace tproxy {

// dst is listenAddr itself or, for a listener on the wildcard address, any
// of this host's own addresses with the listener's port. IPv4 in its mapped
// IPv6 form is the same address.
bool isListenerAddress(const net::Endpoint& dst, const net::Endpoint& listenAddr);

}  // namespace tproxy
