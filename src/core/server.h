// The server end of the tunnel: accepts QUIC connections, runs the control
// handshake on each (version, rates, authentication through a callback), then
// serves the connection's request streams and datagrams.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "acl/route.h"
#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/client.h"
#include "core/pending_auth.h"
#include "core/refusal_tally.h"
#include "metrics/registry.h"
#include "quic/quic.h"

namespace transport {
class ServerTransport;
}

namespace core {

struct ConnectResult {
  bool ok = false;
  std::string message;  // for the client, whether accepted or not
};

// The authentication bytes are passed unchanged; rates are bytes per second,
// send = server to client.
using ConnectFunc = std::function<base::Task<ConnectResult>(net::Endpoint addr, std::string auth, std::uint64_t sendBPS,
                                                            std::uint64_t recvBPS)>;
using DisconnectFunc = std::function<void(const net::Endpoint& addr, const std::string& auth, const base::Error& err)>;
using TCPRequestFunc = std::function<void(const net::Endpoint& addr, const std::string& auth,
                                          const std::string& reqAddr, acl::Action action, const std::string& arg)>;
using TCPErrorFunc = std::function<void(const net::Endpoint& addr, const std::string& auth, const std::string& reqAddr,
                                        const base::Error& err)>;
using UDPRequestFunc = std::function<void(const net::Endpoint& addr, const std::string& auth, std::uint32_t sessionID)>;
using UDPErrorFunc = std::function<void(const net::Endpoint& addr, const std::string& auth, std::uint32_t sessionID,
                                        const base::Error& err)>;

inline constexpr const char* upCounterName = "velmoric_traffic_uplink_bytes_total";
inline constexpr const char* downCounterName = "velmoric_traffic_downlink_bytes_total";
inline constexpr const char* connGaugeName = "velmoric_active_conn";

// What the server reports about its clients, from many connections at once.
// Every member is required unless marked optional.
struct ServerEvents {
  DisconnectFunc disconnect;
  TCPRequestFunc tcpRequest;  // a request with its verdict, before it is carried out
  TCPErrorFunc tcpError;      // once when a request ends or fails
  UDPRequestFunc udpRequest;
  UDPErrorFunc udpError;  // once when a session ends
  // Connections refused at a cap of unauthenticated connections (optional),
  // reported at most about once a second per cap: the first after a quiet
  // second at once, those that follow it together when the second is over
  // or the server stops. addr is the last one's address, count how many
  // were refused at that cap since its previous report.
  std::function<void(const net::Endpoint& addr, PendingAuth::Cap cap, std::uint64_t count)> refusedAtCap;
};

// Everything of a server but its listener.
struct ServerOptions {
  const transport::ServerTransport* transport = nullptr;
  std::uint64_t sendBPS = 0;  // upload limit (server to client); 0 = none
  std::uint64_t recvBPS = 0;  // download limit; 0 = none
  CongestionFactory congestionFactory;
  bool disableUDP = false;
  acl::MatchFunc aclMatch;  // none: resolve and connect directly
  ConnectFunc connectFunc;
  ServerEvents events;
  metrics::Registry* registry = nullptr;
  // Keys the "auth" label of the traffic series. Empty: a random key for the
  // life of the server.
  std::vector<std::uint8_t> metricsLabelKey;
  // Connections that have not authenticated yet, at most, in all and from
  // one source address. One more closes the one of them that has waited
  // longest for its hello (the refusal falls on the newcomer only when all
  // of them are authenticating).
  std::size_t maxUnauthenticated = 256;
  std::size_t maxUnauthenticatedPerAddr = 16;
};

// What a connection may use before its hello is accepted: the control stream
// alone, and a connection window for little more than the largest hello.
// The server raises both to the configured amounts when it accepts the
// hello.
inline constexpr std::int64_t helloIncomingStreams = 1;
inline constexpr std::uint64_t helloConnectionReceiveWindow = 256 << 10;
quic::Config withHelloCredit(quic::Config cfg);

// The traffic series of one authentication value.
struct TrafficMetrics {
  std::shared_ptr<metrics::CounterVec> up, down;
  std::shared_ptr<metrics::GaugeVec> conns;
};

// The server's listener: where, over which packet connection, and with which
// TLS and QUIC settings.
struct ListenOptions {
  std::string listenAddr;
  std::string protocol;
  quic::ServerTLSConfig tlsConfig;
  quic::Config quicConfig;
  std::shared_ptr<obfs::Obfuscator> obfuscator;  // none: no obfuscation
};

// What every connection of one server reads and never changes: the options,
// the route decision and the traffic series.
struct serverShared {
  ServerOptions options;
  acl::Router router;
  TrafficMetrics metrics;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The transport of options makes the listener.
  static base::Task<base::Result<std::shared_ptr<Server>>> NewServer(ListenOptions listen, ServerOptions options);

  // The same server on a listener made elsewhere.
  static base::Result<std::shared_ptr<Server>> NewServerOnListener(std::shared_ptr<quic::Listener> listener,
                                                                   ServerOptions options);

  // Accepts connections until the listener fails; returns that error.
  base::Task<base::Error> Serve();
  // Closes the listener (the QUIC layer then ends the connections accepted on it).
  base::Error Close();
  // Stops the listener (every connection closes with a CONNECTION_CLOSE that
  // has been written when this returns, its tasks and the listener's carrier
  // end), then cancels the tasks that serve the clients and waits until they
  // have ended, and reports the refusals still held. It blocks: call it from
  // a thread the server's connections do not run on.
  void stop();

  Server(std::shared_ptr<quic::Listener> listener, std::shared_ptr<const serverShared> shared);  // use NewServer

 private:
  struct Handshake {
    std::string auth;
    bool ok = false;
    bool v2 = false;
    base::Error err;
  };

  base::Task<void> handleClient(std::shared_ptr<quic::Connection> conn);
  // helloRead() is called once the hello is in; false means the time for it
  // ran out first, or a newcomer took the connection's place.
  base::Task<Handshake> handleControlStream(quic::Connection& conn, quic::Stream& control,
                                            std::function<bool()> helloRead);

  const std::shared_ptr<quic::Listener> listener_;
  const std::shared_ptr<const serverShared> shared_;
  const ServerOptions& options_;
  const std::shared_ptr<PendingAuth> pendingAuth_;
  // By PendingAuth::Cap; none without a refusedAtCap callback.
  const std::array<std::shared_ptr<RefusalTally>, 2> refusals_;
  base::TaskGroup clients_;  // one handleClient per accepted connection
};

// The "auth" label value of a connection's traffic series: the first 16
// lowercase hexadecimal digits of the HMAC-SHA256 of its authentication bytes
// under the server's key. The endpoint is open to anyone, and without the key
// a label cannot be checked against guessed passwords.
std::string authLabel(std::span<const std::uint8_t> key, const std::string& auth);

}  // namespace core
