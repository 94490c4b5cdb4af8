#include "conns/udp/obfs_udp_conn.h"

namespace udp {

ObfsUDPConn::ObfsUDPConn(std::shared_ptr<net::PacketConn> socket, std::shared_ptr<obfs::Obfuscator> obfs)
    : ObfsPacketConn(std::move(socket), std::move(obfs), 0) {}

}  // namespace udp
