// The packet connection QUIC runs on, chosen by the configured protocol name.
// This is the one place that knows the names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "net/stream.h"

namespace obfs {
class Obfuscator;
}

namespace transport {

// "unsupported protocol: %s"
base::Error errUnsupportedProtocol(std::string_view protocol);

enum class PacketConnSide { client, server };

// The client's is unbound (any port) and addr is the server's address, with
// peer its resolved form; the server's is bound to addr, its listen address.
// A carrier that connects first (emulated TCP) gives up after dialLimit
// (zero: its own default). Nothing is left open on failure.
base::Task<base::Result<std::shared_ptr<net::PacketConn>>> quicPacketConn(PacketConnSide side, std::string protocol,
                                                                          std::string addr, net::Endpoint peer,
                                                                          std::shared_ptr<obfs::Obfuscator> obfuscator,
                                                                          base::Duration dialLimit = {});

// Resolves host:port text as a UDP address: an IP literal as it is, a name
// to its first IPv4 address or else its first address; an empty host is the
// wildcard address.
base::Task<base::Result<net::Endpoint>> resolveUDPAddr(std::string addr);

}  // namespace transport
