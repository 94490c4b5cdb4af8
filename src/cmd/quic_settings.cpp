/*
 * Builds each end's QUIC transport settings from its configuration, where a zero window or stream
 * limit means the default constant. Both ends share the keep-alive period, the MTU discovery
 * switch and datagram support.
 */
#include "cmd/quic_settings.h"

namespace cmd {

quic::Config clientQUICConfig(const ClientConfig& config) {
  quic::Config q;
  // On the client, ReceiveWindowConn feeds the stream window and ReceiveWindow the connection
  // window; for example, ReceiveWindowConn 0 gives 15728640.
  q.streamReceiveWindow = config.ReceiveWindowConn == 0 ? defaultStreamReceiveWindow : config.ReceiveWindowConn;
  q.connectionReceiveWindow = config.ReceiveWindow == 0 ? defaultConnectionReceiveWindow : config.ReceiveWindow;
  q.keepAlivePeriod = keepAlivePeriod;
  q.disablePathMTUDiscovery = config.DisableMTUDiscovery;
  q.enableDatagrams = true;
  return q;
}

quic::Config serverQUICConfig(const ServerConfig& config) {
  quic::Config q;
  q.streamReceiveWindow = config.ReceiveWindowConn == 0 ? defaultStreamReceiveWindow : config.ReceiveWindowConn;
  q.connectionReceiveWindow =
      config.ReceiveWindowClient == 0 ? defaultConnectionReceiveWindow : config.ReceiveWindowClient;
  q.maxIncomingStreams = config.MaxConnClient == 0 ? defaultMaxIncomingStreams : config.MaxConnClient;
  q.keepAlivePeriod = keepAlivePeriod;
  q.disablePathMTUDiscovery = config.DisableMTUDiscovery;
  q.enableDatagrams = true;
  return q;
}

std::vector<std::string> alpnList(std::string_view alpn) {
  // The list always has one element; an empty alpn gives {defaultALPN}.
  return {alpn.empty() ? std::string(defaultALPN) : std::string(alpn)};
}

}  // namespace cmd
