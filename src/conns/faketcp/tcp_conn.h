// Emulated TCP: every datagram travels as the payload of one TCP segment that
// is built here and sent on a raw socket, on the addresses and ports of a real
// kernel TCP connection that is kept silent (TTL or hop limit 1, dropped by a
// firewall rule). All state is serialised on one executor (the pinned
// context the connection was made on, so that the QUIC connection on the
// same context reads and writes without a hop): the capture of each raw
// socket, the accept loop, the drains of the kernel connections, the expiry
// of idle flows and the release of the firewall rules are coroutines there,
// owned by the connection.
#pragma once

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context_pool.h"
#include "base/result.h"
#include "base/task_group.h"
#include "conns/faketcp/firewall.h"
#include "conns/faketcp/segment.h"
#include "conns/faketcp/silent_conns.h"
#include "net/stream.h"

namespace faketcp {

using RawProtocol = boost::asio::generic::raw_protocol;
using RawSocket = RawProtocol::socket;
// A raw socket with the local address its segments' checksums are built on.
struct Handle {
  RawSocket socket;
  boost::asio::ip::address local;
};
using KernelConn = boost::asio::ip::tcp::socket;

// A flow nobody has sent a segment on for longer than this is forgotten.
inline constexpr std::chrono::minutes flowExpiry{1};

// The server's kernel connections that the layer above has not taken for a
// client's yet, at most, in all and from one address (as many as QUIC
// connections may wait for their authentication). One more closes one of
// them (see SilentConns).
inline constexpr std::size_t maxSilentConns = 256;
inline constexpr std::size_t maxSilentConnsPerAddr = 16;

// How long a client's kernel connection may take to be established when the
// caller names no limit: the QUIC handshake's own default.
inline constexpr std::chrono::seconds defaultDialLimit{5};

// The key of a peer: "1.2.3.4:5" or "[2001:db8::1]:5"; IPv4-mapped addresses
// take their IPv4 form and zones are dropped, so a peer is the same whichever
// socket saw it.
std::string flowKey(const net::Endpoint& ep);

class TCPConn final : public net::PacketConn, public std::enable_shared_from_this<TCPConn> {
 public:
  // A peer is reported in the family of the local address, as a dual-stack
  // socket reports it: an IPv4 client of a listener on the IPv6 wildcard in
  // its IPv4-mapped form, so that all of one QUIC connection's packets come
  // from one address. writeTo takes either form.
  net::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override;
  net::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) override;
  // Returns the close error of the kernel connection (client) or listener
  // (server) when run on the connection's executor; from elsewhere the close
  // is posted there and reports nothing. Only the first call acts. The
  // connection's tasks end at once; the firewall rules are let go by a task
  // of their own.
  net::Error close() override;
  // close(), then returns once every task of the connection has ended, the
  // release of its firewall rules included.
  base::Task<void> stop();
  net::Endpoint localAddr() const override { return local_; }
  // A read already waiting follows a new read deadline: that is how the QUIC
  // layer wakes its reader when it stops.
  net::Error setDeadline(base::TimePoint t) override;
  net::Error setReadDeadline(base::TimePoint t) override;
  net::Error setWriteDeadline(base::TimePoint t) override;
  // Every raw socket in turn; the first failure stops.
  net::Error setReadBuffer(int bytes) override;
  net::Error setWriteBuffer(int bytes) override;
  net::Error setDSCP(int dscp);
  // The first raw socket's, or -1.
  int nativeHandle() const override;
  // Error "no handles" when there is no raw socket.
  base::Result<int> syscallConn() const;
  // The peer's kernel connection no longer counts as idle, and is no longer
  // closed to make room for others.
  void peerProved(const net::Endpoint& peer) override;

  // Flows idle for longer than expiry are forgotten, looked for every expiry
  // (flowExpiry unless changed here; tests shorten it).
  void setFlowExpiry(base::Duration expiry);

  const boost::asio::any_io_executor& executor() const { return serial_.executor(); }
  std::size_t rawSocketCount() const { return handles_.size(); }

  explicit TCPConn(boost::asio::any_io_executor ex);  // use Dial or Listen

 private:
  // The state of one peer, kept only while its kernel connection exists
  // (accepted by the server, dialled by the client): a stranger's segments
  // make none, so the table holds at most one flow per descriptor.
  struct Flow {
    std::shared_ptr<KernelConn> conn;
    // The raw socket of the kernel connection's local address, which all the
    // flow's segments go out through and come in on (the client has one).
    std::shared_ptr<Handle> handle;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    // The end of what the flow has sent, once a segment of the peer's own
    // numbers has told where that started; seq falls back below it with
    // every ack of the peer that lags.
    std::uint32_t sentUpTo = 0;
    bool sentKnown = false;
    bool synced = false;   // ack is the peer's own number, not a guess
    bool fromSyn = false;  // ... learnt from the peer's SYN, which its kernel sent
    bool drifted = false;  // emulated data has passed: the kernels' numbers differ
    base::TimePoint ts;
    std::vector<std::uint8_t> buf;
    Header tcpHeader;
    bool silent = false;  // its kernel connection is counted in silent_
  };
  // A captured datagram waiting for a reader. The queue is short and its
  // slots are reused: when it is full, capture stops and further segments
  // wait in the raw socket's kernel buffer.
  struct Message {
    std::array<std::uint8_t, 2048> bts;
    std::size_t n = 0;
    net::Endpoint addr;
  };
  static constexpr std::size_t queueSlots = 64;

  friend base::Task<base::Result<std::shared_ptr<TCPConn>>> Dial(net::Endpoint server, base::Duration limit);
  friend base::Task<base::Result<std::shared_ptr<TCPConn>>> Listen(net::Endpoint local);

  Flow& lockflow(const std::string& key);
  net::Task<net::PacketResult> readOnStrand(std::span<std::uint8_t> buf);
  net::Task<net::IOResult> writeOnStrand(std::span<const std::uint8_t> buf, net::Endpoint to);
  net::Error closeOnStrand();
  base::Task<void> stopOnStrand();
  base::Task<base::Result<std::shared_ptr<TCPConn>>> dialOnStrand(net::Endpoint server, base::Duration limit);
  base::Task<base::Result<std::shared_ptr<TCPConn>>> listenOnStrand(net::Endpoint local);
  void startCapture(std::shared_ptr<Handle> handle);
  void startCleaner();
  void startDrain(std::shared_ptr<KernelConn> conn, std::string key);
  base::Task<void> captureFlow(std::shared_ptr<Handle> handle, std::uint16_t port);
  // Reads what the raw socket holds, as far as the queue has room; false
  // once the socket has failed.
  bool capturePending(const std::shared_ptr<Handle>& handle, std::uint16_t port, std::vector<std::uint8_t>& buf);
  void captured(const std::shared_ptr<Handle>& handle, std::uint16_t port, std::span<const std::uint8_t> bytes,
                const boost::asio::ip::address& from);
  static void wake(const std::vector<boost::asio::steady_timer*>& waiters);
  base::Task<void> cleaner();
  base::Task<void> acceptLoop();
  void accepted(boost::asio::ip::tcp::socket sock);
  base::Task<void> drain(std::shared_ptr<KernelConn> conn, std::string key);
  // Ends the flow and closes its kernel connection; the peer learns of it
  // unless peerReset (it has gone already). Returns the close's error.
  net::Error forget(std::map<std::string, Flow>::iterator it, bool peerReset = false);
  // The closing reset of a flow whose kernels' numbers no longer agree.
  void sayReset(Flow& f, const net::Endpoint& to);
  // Builds a segment of the flow into its buffer and tries to send it
  // without waiting; would_block when the raw socket has no room.
  boost::system::error_code emit(Flow& f, const net::Endpoint& to, std::uint8_t flags,
                                 std::span<const std::uint8_t> payload);
  base::Task<void> installRules(std::optional<boost::asio::ip::address> server, std::uint16_t port);
  base::Task<void> releaseRules(std::vector<Rule> rules);
  void wakeReaders();

  base::Serial serial_;
  bool die_ = false;
  std::shared_ptr<KernelConn> tcpconn_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::vector<std::shared_ptr<Handle>> handles_;
  std::vector<Message> queue_{queueSlots};
  std::size_t queueHead_ = 0, queued_ = 0;
  std::vector<boost::asio::steady_timer*> readers_;      // waiting for a datagram
  std::vector<boost::asio::steady_timer*> roomWaiters_;  // captures waiting for a free slot
  net::Endpoint lastPeer_;                               // the key of the peer captured last
  std::string lastKey_;
  std::string writeKey_;  // reused, so that a write allocates no key
  std::map<std::string, Flow> flowTable_;
  SilentConns silent_{maxSilentConns, maxSilentConnsPerAddr};
  std::vector<Rule> rules_;  // in use by this connection
  std::atomic<base::TimePoint> readDeadline_{base::noDeadline};
  std::atomic<base::TimePoint> writeDeadline_{base::noDeadline};
  boost::asio::steady_timer cleanerTimer_;
  base::Duration flowExpiry_ = flowExpiry;
  net::Endpoint local_;
  std::uint16_t localPort_ = 0;
  base::TaskGroup tasks_;
};

// Client: a raw socket towards the server, then the kernel's own connection to
// it, silenced; a connection not established within limit fails with
// base::timeout(). Nothing is left open on failure.
base::Task<base::Result<std::shared_ptr<TCPConn>>> Dial(net::Endpoint server, base::Duration limit = defaultDialLimit);

// Server: raw sockets on local (on every local address when it is the
// wildcard) and the kernel listener on its port (for both families on the
// wildcard address, as the UDP carrier listens).
base::Task<base::Result<std::shared_ptr<TCPConn>>> Listen(net::Endpoint local);

// The kernel connection's TTL or hop limit, by the family of its local address.
net::Error setTTL(KernelConn& conn, int ttl);
// The type-of-service byte (IPv4) or traffic class (IPv6): dscp << 2.
net::Error setDSCP(RawSocket& s, int dscp);

}  // namespace faketcp
