// One QUIC connection on ngtcp2. Everything below runs serialised on the
// connection's executor (base::Serial: a pinned context, or a strand on any
// other). The public methods run inline when the caller is already there,
// which is the hot path: the copy loops that feed the streams run on the
// connection's context. Others hop there and back.
//
// Ownership runs one way: a listener holds its connections (by connection
// id, removed explicitly as ids retire and when a connection has ended), a
// connection holds its open streams. The way back is a weak reference: a
// stream the application still holds after its connection has gone fails
// with the connection's error, and a connection outliving its listener stops
// reporting to it. The connection's own tasks hold it while they run; stop()
// ends them and waits.
//
// The work is spread over these files:
//   connection.cpp     construction, packet input, timers, opening streams,
//                      datagrams, congestion control, stop()
//   callbacks.cpp      the ngtcp2 callback table
//   packet_writer.cpp  packing streams and datagrams into packets
//   close.cpp          ending: CONNECTION_CLOSE, linger, application close
//   stream.cpp         StreamImpl
//   stream_buffers.*   the bytes of a stream's two directions
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/on_strand.h"
#include "quic/packet_batch.h"
#include "quic/quic.h"
#include "quic/stream_buffers.h"
#include "quic/task_group.h"
#include "quic/tls.h"
#include "quic/wait_list.h"

namespace quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

class ConnectionImpl;
class CcHook;
class SendBatch;
class PacketReader;

// What a server connection tells the listener that routes its packets. Called
// on the connection's executor.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void addConnectionID(const std::string& cid, std::shared_ptr<ConnectionImpl> c) = 0;
  virtual void removeConnectionID(const std::string& cid) = 0;
  virtual void handshakeDone(std::shared_ptr<ConnectionImpl> c) = 0;
  // The connection has ended; its ids are removed after this.
  virtual void connectionEnded(std::shared_ptr<ConnectionImpl> c) = 0;
};

// Datagrams waiting for the packer. A sender queues them without waiting for
// it, and it packs as many as the pacer allows in one go, so a burst leaves in
// a few system calls instead of one wake-up each.
inline constexpr std::size_t datagramSendQueue = 256;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(const std::shared_ptr<ConnectionImpl>& conn, std::int64_t id);

  Task<net::IOResult> read(std::span<std::uint8_t> buf) override;
  Task<net::IOResult> write(std::span<const std::uint8_t> buf) override;
  Error close() override;
  std::int64_t streamID() const override { return id_; }
  void cancelRead(std::uint64_t code) override;
  void cancelWrite(std::uint64_t code) override;
  Error setDeadline(base::TimePoint t) override;
  Error setReadDeadline(base::TimePoint t) override;
  Error setWriteDeadline(base::TimePoint t) override;
  Task<Result<std::size_t>> writableSpace(std::span<std::span<std::uint8_t>> rooms) override;
  Error commitWrite(std::size_t n) override;
  Task<Result<std::size_t>> readableData(std::span<std::span<const std::uint8_t>> pieces) override;
  void consumeRead(std::size_t n) override;

 private:
  friend class ConnectionImpl;

  Task<net::IOResult> readOnStrand(std::span<std::uint8_t> buf);
  Task<net::IOResult> writeOnStrand(std::span<const std::uint8_t> buf);
  template <class F>
  void onStrand(F&& f);

  // Called by the connection (its executor), which is alive then.
  void onData(ngtcp2_conn* conn, const std::uint8_t* data, std::size_t len, bool fin);
  void onReset(std::uint64_t code);
  void onStopSending(std::uint64_t code);
  void onAcked(std::uint64_t offset, std::uint64_t len) { tx_.acked(offset, len); }
  // The connection has ended, or has let go of the stream (closed on both
  // sides): no more bytes come or go.
  void onConnectionClosed(const Error& err);
  void onClosed();
  std::uint64_t unsentBytes() const { return tx_.unsentBytes(); }
  void consumed(std::size_t n);  // n bytes were put into packets
  bool wantsToSend() const;
  // Drops unread bytes, giving their credit back to a live connection.
  void dropReceived(ngtcp2_conn* conn);
  // Admits n more bytes into the send buffer.
  void queued(std::size_t n);

  // Not owned: a stream outliving its connection finds it gone. serial_ is
  // the connection's, and stays usable after it.
  std::weak_ptr<ConnectionImpl> conn_;
  const base::Serial serial_;
  const std::int64_t id_;

  // Receiving: in-order data not yet read.
  RecvBuffer rx_;
  // The buffer of a read waiting for data, and how much arrived in it.
  std::span<std::uint8_t> rDirect_;
  std::size_t rDirectN_ = 0;
  bool rFin_ = false;
  Error rErr_;
  base::TimePoint rDeadline_ = base::noDeadline;
  WaitList rWait_;

  // Sending: bytes kept until acknowledged.
  SendBuffer tx_;
  bool spaceGiven_ = false;  // writableSpace() handed out room not committed yet
  bool finRequested_ = false, finSent_ = false;
  bool queued_ = false;   // in the connection's send queue
  bool blocked_ = false;  // waiting for the peer's flow-control credit
  Error wErr_;
  base::TimePoint wDeadline_ = base::noDeadline;
  WaitList wWait_;
};

class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  struct Params {
    asio::any_io_executor ex;
    std::shared_ptr<net::PacketConn> pc;
    net::Endpoint remote;
    Config cfg;
  };

  explicit ConnectionImpl(Params p, bool server);
  ~ConnectionImpl() override;

  // A client connection; start() sends the first flight.
  static Result<std::shared_ptr<ConnectionImpl>> newClient(Params p, const std::string& serverName,
                                                           const ClientTLSConfig& tls);
  // A server connection for a client's first Initial packet; retriedFrom is
  // the destination id of the client's Initial before our Retry, when this
  // one brought a valid token.
  static Result<std::shared_ptr<ConnectionImpl>> newServer(Params p, const ngtcp2_pkt_hd& hd,
                                                           std::shared_ptr<Credentials> creds,
                                                           const std::vector<std::string>& alpn,
                                                           std::weak_ptr<ConnectionOwner> owner,
                                                           const ngtcp2_cid* retriedFrom = nullptr);

  // Client: reads its own packet connection and waits for the handshake.
  Task<Error> runClient();
  // Server: packets routed by the listener (any thread).
  struct Packet {
    std::vector<std::uint8_t> data;
    net::Endpoint from;
  };
  using PacketBatch = detail::PacketBatch;
  // One hand-over of the listener's packets (any thread); the batch goes
  // back to pool, when given, once its packets have been read.
  void deliver(PacketBatch batch, std::shared_ptr<PacketBatchPool> pool = nullptr);
  // Whether the caller may hand packets straight to receiveInline(): it runs
  // serialised with this connection (the listener on the connection's own
  // context), the connection has started, and no batch handed over before
  // waits to be read, so the packets keep their order.
  bool takesPacketsInline() const {
    return serial_.here() && started_ && batchesQueued_.load(std::memory_order_relaxed) == 0;
  }
  // One packet read where it lies, which the caller keeps alive for the call;
  // only where takesPacketsInline().
  void receiveInline(std::span<const std::uint8_t> pkt, const net::Endpoint& from) { onPacket(pkt, from); }
  // Ends the connection as the listener closes (any thread).
  void shutdown();
  Task<void> stop() override;

  Task<Result<std::shared_ptr<Stream>>> openStream() override;
  Task<Result<std::shared_ptr<Stream>>> openStreamSync(base::Duration limit) override;
  Task<Result<std::shared_ptr<Stream>>> acceptStream() override;
  Task<Error> sendMessage(std::span<const std::uint8_t> payload) override;
  Task<Result<std::vector<std::uint8_t>>> receiveMessage() override;
  Error closeWithError(std::uint64_t code, std::string reason) override;
  std::optional<CloseInfo> closeInfo() const override;
  net::Endpoint localAddr() const override { return local_; }
  net::Endpoint remoteAddr() const override { return remote_; }
  void setCongestionControl(std::shared_ptr<congestion::CongestionControl> cc) override;
  void grantFullCredit() override;
  asio::any_io_executor executor() const override { return serial_.executor(); }

 private:
  friend class StreamImpl;
  struct Cb;  // ngtcp2 callbacks

  template <class F>
  void post(F&& f) {
    asio::dispatch(serial_.executor(), std::forward<F>(f));
  }
  // Starts one of the connection's own tasks; stop() waits for them.
  void spawn(Task<void> t) { tasks_.spawn(serial_.executor(), std::move(t), shared_from_this()); }
  static ngtcp2_callbacks callbacks(bool server);

  Error initCommon(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void start();
  // Coroutines started detached take their owner along from the start.
  Task<void> readLoop();
  Task<void> drive();
  // Sets the timer for when the library or the pacer needs the writer next.
  void armTimer(ngtcp2_tstamp expiry);
  Task<void> writePackets();
  Task<void> flushBatch();
  // One packet into sendBuf_; 0 when there is nothing more to send now.
  std::size_t writeOne(ngtcp2_tstamp ts, net::Endpoint& to);
  void kick();
  void onPacket(std::span<const std::uint8_t> pkt, const net::Endpoint& from);
  void schedule(StreamImpl* s);
  // The first queued datagram was packed or given up.
  void popDatagram();

  Result<std::shared_ptr<Stream>> tryOpen();
  std::shared_ptr<StreamImpl> addStream(std::int64_t id);

  // Ends the connection: sends CONNECTION_CLOSE for ccerr when given, then
  // fails every pending and later operation with err.
  void terminate(CloseInfo info, Error err, const ngtcp2_connection_close_error* ccerr);
  // A library error from reading, writing or a timer.
  void fail(int liberr);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  // After our CONNECTION_CLOSE the connection lingers (three probe
  // time-outs), answering the peer's packets with the close again in case
  // it was lost; then it lets go of its socket and connection ids.
  Task<void> linger(base::Duration d);
  void finish();
  // Until the handshake completes: when the peer's silence ends the attempt.
  ngtcp2_tstamp handshakeExpiry() const;
  // An application close waits for the stream data written before it.
  bool streamsFlushed() const;
  void closeNow();
  Task<void> closeAfter(base::Duration d);
  Task<void> sendFinal(std::vector<std::uint8_t> pkt, net::Endpoint to);

  base::Serial serial_;
  std::shared_ptr<net::PacketConn> pc_;
  Config cfg_;
  const bool server_;
  net::Endpoint local_, remote_;
  ngtcp2_crypto_conn_ref connRef_{};
  ngtcp2_conn* conn_ = nullptr;
  TLSSession tls_;
  std::weak_ptr<ConnectionOwner> owner_;  // a server's listener
  std::vector<std::string> cids_;         // registered with the owner

  // Blocks for the streams' buffers; the streams share it, as they may
  // outlive the connection.
  std::shared_ptr<BlockPool> pool_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<StreamImpl*> sendQueue_;
  std::deque<std::shared_ptr<StreamImpl>> acceptQueue_;
  WaitList acceptWait_, openWait_, handshakeWait_;

  // Datagrams: a send queue and a receive queue.
  std::deque<std::vector<std::uint8_t>> dgramOut_;
  std::uint64_t dgramOutSeq_ = 0;
  int dgramMisses_ = 0;
  WaitList dgramSendWait_;
  std::deque<std::vector<std::uint8_t>> dgramIn_;
  WaitList dgramRecvWait_;

  // timer_ stays armed across the writer's runs and is moved only when its
  // deadline changes; wake_ (never due) is what a kick cancels to resume the
  // writer, which leaves the kernel's timer alone.
  asio::steady_timer timer_, wake_;
  ngtcp2_tstamp armedAt_ = UINT64_MAX;           // UINT64_MAX: not armed
  std::uint64_t timerGen_ = 0;                   // tells a stale expiry from the current one
  asio::steady_timer lingerTimer_, closeTimer_;  // stop() cuts them short
  TaskGroup tasks_;
  bool stopping_ = false;  // stop() was called: no linger
  bool waiting_ = false, kicked_ = false, running_ = false, started_ = false;
  // Batches handed over and not read yet: counted where they are handed
  // over, which may be another thread.
  std::atomic<std::uint32_t> batchesQueued_{0};
  ngtcp2_tstamp pacingAt_ = UINT64_MAX;  // when the controller's pacer opens
  std::vector<std::uint8_t> sendBuf_;

  // Credit still held back from the peer until grantFullCredit().
  std::uint64_t heldStreams_ = 0, heldWindow_ = 0;

  bool handshakeDone_ = false;
  ngtcp2_tstamp heardAt_ = 0;  // the last packet from the peer
  struct PendingClose {
    std::uint64_t code;
    std::string reason;
  };
  std::optional<PendingClose> closing_;  // closeWithError waiting for stream data
  bool closed_ = false;                  // operations fail from here on
  bool finished_ = false;                // no longer reading or routed to
  Error closeErr_;
  std::vector<std::uint8_t> closePkt_;
  net::Endpoint closeTo_;
  ngtcp2_tstamp lastCloseSent_ = 0;
  mutable std::mutex infoMu_;  // closeInfo() may be asked from any thread
  std::optional<CloseInfo> info_;

  // The peer has forgotten the connection (a stateless reset).
  bool statelessReset_ = false;

  std::unique_ptr<CcHook> cc_;
  std::unique_ptr<SendBatch> batch_;      // plain UDP only
  std::unique_ptr<PacketReader> reader_;  // a client reads its own socket
};

}  // namespace quic::detail
