// The QUIC layer as the tunnel sees it. Implementations live in this module;
// the protocol core and the transports use only these interfaces.
//
// All objects may be used from any executor; each connection serialises its
// own work internally. A connection's work runs on one executor (on a pinned
// context of base::ContextPool, one thread): callers that run there, as the
// tasks serving the connection should, skip the hop to it on every call.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "congestion/congestion_control.h"
#include "net/stream.h"

namespace quic {

using base::Error;
using base::Result;
using base::Task;

// The largest DATAGRAM payload the peer accepts, as an error carrying the
// number: "message too large (max %d bytes)".
extern const base::ErrorTag ErrMessageToLarge;
Error messageTooLarge(std::int64_t max);

// The layer's well-known errors.
enum class Errc {
  tooManyOpenStreams,  // "too many open streams": openStream at the peer's stream limit
  idleTimeout,         // "timeout: no recent network activity"
  handshakeTimeout,    // "timeout: handshake did not complete in time"
  serverClosed,        // "quic: server closed"
  statelessReset,      // "quic: connection reset by the peer (stateless reset)"
};
const Error& errorOf(Errc code) noexcept;

// Temporary: retrying later may succeed.
inline const Error& errTooManyOpenStreams() noexcept { return errorOf(Errc::tooManyOpenStreams); }
// Whether retrying the operation later may succeed (the connection is fine).
bool isTemporary(const Error& e);

// How a connection ended, as far as the application cares.
struct CloseInfo {
  bool remote = false;       // the peer closed it
  bool application = false;  // an application close (code is ours), not a transport error
  bool idleTimeout = false;
  std::uint64_t code = 0;
  std::string reason;
};

struct Config {
  // Receive windows: initial equals maximum (no auto-tuning). 0 keeps the
  // layer's default.
  std::uint64_t streamReceiveWindow = 0;
  std::uint64_t connectionReceiveWindow = 0;
  // Bidirectional streams the peer may open at once. 0 keeps the default.
  std::int64_t maxIncomingStreams = 0;
  base::Duration keepAlivePeriod{};  // 0: no keep-alive
  base::Duration handshakeIdleTimeout = std::chrono::seconds(5);
  base::Duration maxIdleTimeout = std::chrono::seconds(30);
  bool disablePathMTUDiscovery = false;
  bool enableDatagrams = false;  // advertises max_datagram_frame_size 1220
  // A listener: while this many handshakes are in progress, a new client is
  // first asked to prove its address with a Retry; no more than
  // maxPendingHandshakes are kept, and Initials beyond them are dropped.
  std::size_t retryAbovePendingHandshakes = 100;
  std::size_t maxPendingHandshakes = 1000;
  // Listener only: the secret its stateless reset tokens are derived from.
  // A server restarted with the same secret can tell the clients of its
  // previous run at once that their connections are gone. Empty: a random
  // secret for the life of the listener.
  std::vector<std::uint8_t> statelessResetKey;
  // Server connections: until the application calls grantFullCredit(), the
  // peer may open only this many bidirectional streams and have only this
  // many bytes unread on the connection, so a peer the application has not
  // admitted yet can make it hold little. 0: the full credit from the start.
  std::int64_t initialIncomingStreams = 0;
  std::uint64_t initialConnectionReceiveWindow = 0;
};

struct ClientTLSConfig {
  std::string serverName;         // empty: the host part of the dialled address
  std::vector<std::string> alpn;  // offered protocols
  bool insecure = false;          // skip certificate verification
  std::string caFile;             // PEM bundle; empty: the system's trust store
};

// A certificate chain and key as PEM text.
struct CertifiedKey {
  std::string certChainPEM;
  std::string keyPEM;
  // Pairs for further server names: a handshake gets the pair whose
  // certificate names the server name the client asked for, else this one.
  std::vector<CertifiedKey> alternates = {};
};

struct ServerTLSConfig {
  std::vector<std::string> alpn;
  // Consulted for every handshake, so certificates can be replaced while
  // serving.
  std::function<std::shared_ptr<const CertifiedKey>()> getCertificate;
};

class Stream : public net::Stream {
 public:
  virtual std::int64_t streamID() const = 0;
  // close() finishes the sending direction (FIN).
  // STOP_SENDING with the code; later reads fail.
  virtual void cancelRead(std::uint64_t code) = 0;
  // RESET_STREAM with the code; later writes fail.
  virtual void cancelWrite(std::uint64_t code) = 0;
  // FIN alone: close() of a stream that still reads.
  Error closeWrite() override { return close(); }
  // RESET_STREAM and STOP_SENDING, both with code 0.
  Error abort() override {
    cancelWrite(0);
    cancelRead(0);
    return {};
  }
  virtual Error setDeadline(base::TimePoint t) = 0;
  virtual Error setReadDeadline(base::TimePoint t) = 0;
  virtual Error setWriteDeadline(base::TimePoint t) = 0;
  // Writing in place, for a writer that reads its bytes from elsewhere (a
  // socket) and would otherwise copy them once more: writableSpace() waits as
  // write() does for the stream to take more, then fills rooms with room at
  // the end of its send buffer (up to maxInPlaceWrite bytes in all) and
  // returns how many pieces it filled; commitWrite(n) sends the first n
  // bytes written there, in piece order (n = 0 gives the room back). One
  // room at a time; a write() in between ends it. The room stays valid
  // memory until commitWrite, whatever happens to the stream meanwhile (a
  // read into it may still be pending when the stream is closed or reset);
  // bytes committed after a close() or a reset are dropped and commitWrite
  // says why. Only on the stream's own pinned context, where nothing else
  // runs between the two calls but what the caller awaits; elsewhere
  // writableSpace() fails and write() is the way.
  static constexpr std::size_t maxInPlaceWrite = 64 << 10;
  virtual Task<Result<std::size_t>> writableSpace(std::span<std::span<std::uint8_t>> rooms) = 0;
  virtual Error commitWrite(std::size_t n) = 0;
  // Reading in place, for a reader that passes the bytes on (to a socket)
  // and would otherwise copy them out first: readableData() waits as read()
  // does, then fills pieces with where the received bytes lie, in order, and
  // returns how many it filled; once nothing is left to read it fails with
  // read()'s error. consumeRead(n) releases the first n bytes of them and
  // gives their credit to the peer. Until then they stay valid, also across
  // a reset of the stream. One loan at a time, and no read() in between.
  // Only on the stream's own pinned context, like writableSpace().
  virtual Task<Result<std::size_t>> readableData(std::span<std::span<const std::uint8_t>> pieces) = 0;
  virtual void consumeRead(std::size_t n) = 0;
};

// A connection runs until it is closed (by either side or by the idle
// time-out), whether or not anyone still holds it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Opens a bidirectional stream without waiting; a temporary error when the
  // peer's stream limit is reached.
  virtual Task<Result<std::shared_ptr<Stream>>> openStream() = 0;
  // Opens one, waiting up to the given time for the peer to allow it.
  virtual Task<Result<std::shared_ptr<Stream>>> openStreamSync(base::Duration limit) = 0;
  virtual Task<Result<std::shared_ptr<Stream>>> acceptStream() = 0;
  // Fails with messageTooLarge(max) when the payload exceeds what the peer
  // accepts; otherwise queues it for the packer, waiting only while the send
  // queue is full (the packer takes queued datagrams in batches).
  virtual Task<Error> sendMessage(std::span<const std::uint8_t> payload) = 0;
  virtual Task<Result<std::vector<std::uint8_t>>> receiveMessage() = 0;
  // Closes with a 62-bit application code and reason that the peer can read.
  virtual Error closeWithError(std::uint64_t code, std::string reason) = 0;
  // Set once the connection has ended.
  virtual std::optional<CloseInfo> closeInfo() const = 0;
  virtual net::Endpoint localAddr() const = 0;
  virtual net::Endpoint remoteAddr() const = 0;
  // Installs a controller on the established connection (any thread).
  virtual void setCongestionControl(std::shared_ptr<congestion::CongestionControl> cc) = 0;
  // Raises a server connection's stream and connection credit from the
  // initial to the full amount (any thread; once; nothing when it was never
  // held back). The raise leaves before stream data written after the call.
  virtual void grantFullCredit() = 0;
  // Where the connection's work runs: spawn the tasks that serve it there,
  // and make the sockets they feed there, so that each read and write is a
  // call rather than a hand-over. Empty when the implementation has none.
  virtual boost::asio::any_io_executor executor() const { return {}; }
  // For an orderly stop: closes the connection at once with application
  // code 0 (or with the code of a closeWithError still waiting for stream
  // data), so that the peer learns of it from a CONNECTION_CLOSE rather than
  // an idle time-out, and returns once that has been written and every task
  // the connection runs has ended.
  virtual Task<void> stop() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake has completed.
  virtual Task<Result<std::shared_ptr<Connection>>> accept() = 0;
  virtual Error close() = 0;
  virtual net::Endpoint addr() const = 0;
  // close(), then returns once every connection has written its
  // CONNECTION_CLOSE and every task of the listener and its connections has
  // ended.
  virtual Task<void> stop() = 0;
};

// Dials over a packet connection the caller supplies; it stays the caller's
// (closing the connection leaves it open). host is the address text the user
// gave (its host part is the default TLS server name). The connection's work
// runs on the caller's executor: on a pinned context directly, otherwise on a
// strand of its own. A dial whose caller is cancelled before it returns
// closes its attempt, with a CONNECTION_CLOSE the server can read at the
// level the handshake has reached, ends its tasks and lets go of the packet
// connection, then fails with operation_aborted.
Task<Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<net::PacketConn> pc, net::Endpoint server,
                                               std::string host, ClientTLSConfig tls, Config cfg);

// Serves QUIC on a packet connection: many connections on one socket. The
// listener's work runs on ex. Started from a thread of a base::ContextPool,
// the listener gives each new connection the pool's next context and hands
// it its packets once per batch read; otherwise connections run on ex, each
// on its own strand.
// close() stops accepting and closes the listener's connections; the packet
// connection stays the caller's.
Result<std::shared_ptr<Listener>> listen(boost::asio::any_io_executor ex, std::shared_ptr<net::PacketConn> pc,
                                         ServerTLSConfig tls, Config cfg);

}  // namespace quic
