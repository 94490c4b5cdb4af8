#include "conns/wrap.h"

#include "conns/obfs/obfuscator.h"
#include "conns/udp/obfs_udp_conn.h"
#include "conns/wechat/obfs_wechat_udp_conn.h"

namespace conns {

namespace {
constexpr std::string_view wechatVideo = "wechat-video";

// Stateless, so one instance serves every connection.
const std::shared_ptr<obfs::Obfuscator>& copying() {
  // A function-local static: built once on the first call, then the same instance is returned to
  // every caller.
  static const std::shared_ptr<obfs::Obfuscator> dummy = std::make_shared<obfs::DummyObfuscator>();
  return dummy;
}
}  // namespace

bool isUDPProtocol(std::string_view protocol) {
  return protocol.empty() || protocol == "udp" || protocol == wechatVideo;
}

base::Result<std::shared_ptr<net::PacketConn>> wrapPacketConn(std::string_view protocol,
                                                              std::shared_ptr<net::PacketConn> socket,
                                                              std::shared_ptr<obfs::Obfuscator> obfs) {
  if (protocol == wechatVideo) {
    return std::shared_ptr<net::PacketConn>(
        std::make_shared<wechat::ObfsWeChatUDPConn>(std::move(socket), obfs ? std::move(obfs) : copying()));
  }
  // Checked after wechat-video, so here it only lets "" and "udp" through.
  if (!isUDPProtocol(protocol)) return base::Error::Format("unsupported protocol: {}", protocol);
  if (!obfs) return socket;
  return std::shared_ptr<net::PacketConn>(std::make_shared<udp::ObfsUDPConn>(std::move(socket), std::move(obfs)));
}

}  // namespace conns
