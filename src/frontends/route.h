// The route decision of the client's entry points (SOCKS5 CONNECT and UDP,
// HTTP): without rules everything goes through the tunnel, nothing
// resolved; a direct connection needs the address the rules' lookup found
// (its error refuses it); hijack targets are resolved with the transport's
// family preference.
#pragma once

#include <memory>

#include "acl/engine.h"
#include "acl/route.h"
#include "base/error.h"
#include "transport/transport.h"

namespace frontends {

// transport is read at every hijack and must outlive the router; blocked is
// the entry point's own refusal text.
acl::Router clientRouter(std::shared_ptr<const acl::Engine> engine, const transport::ClientTransport* transport,
                         base::Error blocked);

}  // namespace frontends
