// Builds the packet connection that QUIC runs on for a protocol name that
// travels on a UDP socket, around that socket.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/stream.h"

namespace obfs {
class Obfuscator;
}

namespace conns {

// True for the protocol names that wrapPacketConn serves: "" and "udp" (plain
// UDP) and "wechat-video" (the video-call disguise). Names compare exactly.
bool isUDPProtocol(std::string_view protocol);

// For "" and "udp": the socket wrapped in udp::ObfsUDPConn when obfs is set,
// otherwise the socket itself. For "wechat-video": always wrapped in
// wechat::ObfsWeChatUDPConn, with a copying obfuscator when obfs is not set.
// Any other name: the error "unsupported protocol: %s", and the socket is left
// as it was. The result takes over the socket.
base::Result<std::shared_ptr<net::PacketConn>> wrapPacketConn(std::string_view protocol,
                                                              std::shared_ptr<net::PacketConn> socket,
                                                              std::shared_ptr<obfs::Obfuscator> obfs);

}  // namespace conns
