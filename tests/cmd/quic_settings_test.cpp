// What each runner hands the QUIC layer for a configuration.
#include "cmd/quic_settings.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The fields the runners set, as one comparable record.
struct Built {
  std::uint64_t streamWindow, connectionWindow;
  std::int64_t incomingStreams;
  base::Duration keepAlive, handshakeIdle, idle;
  bool noPathMTUDiscovery, datagrams;
  bool operator==(const Built&) const = default;
};

Built built(const quic::Config& q) {
  return {q.streamReceiveWindow,  q.connectionReceiveWindow, q.maxIncomingStreams,      q.keepAlivePeriod,
          q.handshakeIdleTimeout, q.maxIdleTimeout,          q.disablePathMTUDiscovery, q.enableDatagrams};
}

std::ostream& operator<<(std::ostream& os, const Built& b) {
  return os << "windows " << b.streamWindow << "/" << b.connectionWindow << " streams " << b.incomingStreams
            << " keep-alive " << b.keepAlive.count() << " idle " << b.handshakeIdle.count() << "/" << b.idle.count()
            << " no-PMTUD " << b.noPathMTUDiscovery << " datagrams " << b.datagrams;
}

TEST(RunnerQUICSettings, WindowsLimitsAndKeepAliveOfEachEnd) {
  // The transport's own idle limits stay; the client leaves the stream limit
  // to the transport.
  constexpr base::Duration keep = 10s, hs = 5s, idle = 30s;
  struct Case {
    const char* name;
    bool server;
    std::uint64_t windowConn, window;  // recv_window_conn; recv_window or recv_window_client
    int maxConnClient;
    bool disableMTU;
    Built want;
  };
  const Case cases[] = {
      {"client, nothing set", false, 0, 0, 0, false, {15728640, 67108864, 0, keep, hs, idle, false, true}},
      {"client, windows set", false, 1048576, 2097152, 0, true, {1048576, 2097152, 0, keep, hs, idle, true, true}},
      {"server, nothing set", true, 0, 0, 0, false, {15728640, 67108864, 1024, keep, hs, idle, false, true}},
      {"server, all set", true, 65536, 131072, 1, true, {65536, 131072, 1, keep, hs, idle, true, true}},
      {"server, stream window only", true, 1048576, 0, 7, false, {1048576, 67108864, 7, keep, hs, idle, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::Config q;
    if (c.server) {
      cmd::ServerConfig s;
      s.ReceiveWindowConn = c.windowConn;
      s.ReceiveWindowClient = c.window;
      s.MaxConnClient = c.maxConnClient;
      s.DisableMTUDiscovery = c.disableMTU;
      q = cmd::serverQUICConfig(s);
    } else {
      cmd::ClientConfig cl;
      cl.ReceiveWindowConn = c.windowConn;
      cl.ReceiveWindow = c.window;
      cl.DisableMTUDiscovery = c.disableMTU;
      q = cmd::clientQUICConfig(cl);
    }
    EXPECT_EQ(built(q), c.want);
  }
}

TEST(RunnerQUICSettings, OneApplicationProtocol) {
  EXPECT_EQ(cmd::alpnList(""), std::vector<std::string>{"velmoric"});
  EXPECT_EQ(cmd::alpnList("custom/1"), std::vector<std::string>{"custom/1"});
}

}  // namespace
