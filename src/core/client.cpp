/*
 * Runs the client side of the proxy over one QUIC connection at a time. connectToServer dials,
 * sends the version byte and hello on a control stream and checks the answer; install makes the
 * result current and starts its datagram reader. Every TCP or UDP dial opens a request stream
 * through openStreamWithReconnect, which lets all callers finding an ended connection share one
 * Reconnection. current_, attempt_ and closed_ are guarded by mu_, and each connection's UDP
 * sessions sit in its own map under its own lock. Close answers waiters at once, and stop also
 * waits for the connection to stop and ends spawned tasks.
 */
#include "core/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/local_frames.h"
#include "base/random.h"
#include "core/frag.h"
#include "core/reconnection.h"
#include "core/streams.h"
#include "net/host_port.h"
#include "transport/transport.h"

namespace core {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// Sends one datagram record, fragmenting it when the QUIC layer refuses it
// whole. Fragments share one random message id.
Task<Error> sendUDPMessage(quic::Connection& conn, UDPMessage& msg) {
  auto whole = encode(msg);
  if (!whole) co_return whole.error();
  auto err = co_await conn.sendMessage(*whole);
  if (err.ok()) co_return Error{};
  // valueOf yields the accepted size only for the too-large error; any other failure is returned
  // as it is.
  auto max = err.valueOf(quic::ErrMessageToLarge);
  if (!max) co_return err;
  msg.MsgID = static_cast<std::uint16_t>(processRandomSource().intn(65535) + 1);
  for (const auto& frag : fragUDPMessage(msg, *max)) {
    auto b = encode(frag);
    if (!b) co_return b.error();
    // A failing fragment ends the send; fragments already sent stay sent.
    if (auto ferr = co_await conn.sendMessage(*b); ferr.failed()) co_return ferr;
  }
  co_return Error{};
}

// One UDP session of the client.
class QUICPktConn final : public UDPConn, public std::enable_shared_from_this<QUICPktConn> {
 public:
  QUICPktConn(std::shared_ptr<quic::Connection> session, std::shared_ptr<quic::Stream> stream,
              std::function<void()> closeFunc, std::uint32_t id, std::shared_ptr<UDPSessionQueue> msgCh)
      : Session(std::move(session)),
        Stream(std::move(stream)),
        CloseFunc(std::move(closeFunc)),
        UDPSessionID(id),
        MsgCh(std::move(msgCh)) {}

  // Reads the request stream only to learn when it fails, which ends the
  // session.
  Task<void> Hold() {
    // Holds a reference so the session outlives the loop even if every other owner lets go.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(sessionHoldBufferSize);
    for (;;) {
      auto r = co_await Stream->read(buf);
      if (r.err.failed()) break;
    }
    // Any read error, the peer ending the stream included, unregisters the session and closes the
    // stream.
    Close();
  }

  Task<UDPMessageResult> ReadFrom() override {
    auto m = co_await MsgCh->pop();
    // An empty pop ends reads with the client-closed error.
    if (!m) co_return UDPMessageResult{{}, "", errClientClosed()};
    co_return UDPMessageResult{std::move(m->Data), net::joinHostPort(m->Host, m->Port), {}};
  }

  Task<Error> WriteTo(std::span<const std::uint8_t> payload, std::string addr) override {
    auto [host, port, err] = net::splitHostPort(addr);
    if (err.failed()) co_return err;
    // The message first goes out whole; sendUDPMessage splits it only if QUIC refuses the size.
    UDPMessage msg{UDPSessionID, std::move(host), port, 0, 0, 1, Bytes(payload.begin(), payload.end())};
    co_return co_await sendUDPMessage(*Session, msg);
  }

  Error Close() override {
    // Unregisters first so the datagram reader stops delivering to this queue, then closes the
    // request stream.
    CloseFunc();
    return Stream->close();
  }

 private:
  const std::shared_ptr<quic::Connection> Session;
  const std::shared_ptr<quic::Stream> Stream;
  const std::function<void()> CloseFunc;
  const std::uint32_t UDPSessionID;
  const std::shared_ptr<UDPSessionQueue> MsgCh;
};

// The datagram reader of one connection. Its reassembly state is its own, so
// a reader still finishing on an ended connection never mixes fragments with
// the next connection's.
Task<void> handleMessage(std::shared_ptr<ClientConnState> st) {
  Defragger defrag;
  for (;;) {
    auto payload = co_await st->conn->receiveMessage();
    // An empty payload ends the loop: the connection has ended.
    if (!payload) break;
    auto msg = parseUDPMessage(*payload);
    // Unparseable records are skipped, and feed yields nothing until a message is complete.
    if (!msg) continue;
    auto whole = defrag.feed(std::move(*msg));
    if (!whole) continue;
    // A shared lock, so lookups do not block each other; dialUDP and CloseFunc take it exclusively
    // to change the map. Messages for unknown session ids are dropped.
    std::shared_lock lock(st->mu);
    auto it = st->sessions.find(whole->SessionID);
    if (it != st->sessions.end()) it->second->tryPush(std::move(*whole));
  }
  // Closing an ended connection changes nothing on the wire and lets its
  // packet connection go.
  if (st->conn->closeInfo()) st->conn->closeWithError(closeCodeGeneric, "");
}

}  // namespace

Client::Client(asio::any_io_executor ex, DialFunc dial, ClientOptions options)
    : ex_(ex), dial_(std::move(dial)), options_(std::move(options)) {}

namespace {

Task<Result<std::shared_ptr<quic::Connection>>> dialWith(std::shared_ptr<const DialOptions> o) {
  co_return co_await o->transport->QUICDial(o->protocol, o->serverAddr, o->tlsConfig, o->quicConfig, o->obfuscator);
}

}  // namespace

Task<Result<std::shared_ptr<Client>>> Client::NewClient(DialOptions dial, ClientOptions options) {
  auto shared = std::make_shared<const DialOptions>(std::move(dial));
  // The options are shared by every redial, so each reconnection dials with the same settings.
  DialFunc dialer = [shared] { return dialWith(shared); };
  co_return co_await NewClientWithDialer(std::move(dialer), std::move(options));
}

Task<Result<std::shared_ptr<Client>>> Client::NewClientWithDialer(DialFunc dial, ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Client>(ex, std::move(dial), std::move(options));
  // The first connection must succeed; NewClient fails rather than reconnecting later.
  auto st = co_await c->connectToServer();
  if (!st) co_return st.error();
  c->install(std::move(*st));
  co_return c;
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<ServerHello>> Client::handleControlStream(quic::Connection& conn, quic::Stream& control) {
  // Every failure on the control stream closes the whole connection with the protocol code before
  // the error is returned.
  auto fail = [&](Error err) {
    conn.closeWithError(closeCodeProtocol, closeReasonProtocol);
    return Result<ServerHello>(std::move(err));
  };
  const std::uint8_t version[] = {versionByteCurrent};
  auto w = co_await control.write(version);
  if (w.err.failed()) co_return fail(w.err);
  ClientHello hello{{options_.sendBPS, options_.recvBPS}, options_.auth};
  if (auto err = co_await writeRecord(control, hello); err.failed()) co_return fail(err);
  auto sh = co_await readServerHello(control);
  if (!sh) co_return fail(sh.error());
  // The congestion controller is sized from the server's receive rate and is set only when the
  // server accepted the hello.
  if (sh->OK && options_.congestionFactory) conn.setCongestionControl(options_.congestionFactory(sh->Rate.RecvBPS));
  co_return std::move(*sh);
}
VELMORIC_LOCAL_FRAMES_END

Task<Result<std::shared_ptr<ClientConnState>>> Client::connectToServer() {
  auto conn = co_await dial_();
  if (!conn) co_return conn.error();
  // On failure the dialed connection is closed so it does not stay open unused.
  auto control = co_await (*conn)->openStreamSync(controlStreamTimeout);
  if (!control) {
    (*conn)->closeWithError(closeCodeProtocol, closeReasonProtocol);
    co_return control.error();
  }
  auto hello = co_await handleControlStream(**conn, **control);
  if (!hello) co_return hello.error();
  // A rejected hello closes with the auth code, and the server's message is carried in the error.
  if (!hello->OK) {
    (*conn)->closeWithError(closeCodeAuth, closeReasonAuth);
    co_return Error::Format("auth error: {}", hello->Message);
  }
  auto st = std::make_shared<ClientConnState>();
  st->conn = *conn;
  st->control = *control;
  co_return st;
}

bool Client::install(std::shared_ptr<ClientConnState> st) {
  // The reader is spawned before mu_ is taken; if it cannot be spawned, the connection is
  // discarded as if the client were closed.
  const bool reading =
      tasks_.spawn(ex_, handleMessage(st), [c = st->conn] { c->closeWithError(closeCodeGeneric, ""); });
  std::shared_ptr<ClientConnState> old;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Either case discards the new connection, and false tells the caller nothing was installed.
    closed = closed_ || !reading;
    if (!closed) old = std::exchange(current_, st);
  }
  if (closed) {
    st->conn->closeWithError(closeCodeGeneric, "");
    return false;
  }
  // The connection being replaced has ended; closing it releases its socket.
  if (old) old->conn->closeWithError(closeCodeGeneric, "");
  return true;
}

Task<void> Client::reconnect(std::shared_ptr<Client> self, std::shared_ptr<Reconnection> attempt) {
  // Stopped before it ended, or made after Close(): those waiting hear
  // "closed".
  Error outcome = errClientClosed();
  // An exception from a stopped task is held until the attempt is finished and attempt_ cleared,
  // so no waiter is left waiting, and is then rethrown.
  std::exception_ptr stopped;
  try {
    auto st = co_await self->connectToServer();
    if (!st) {
      outcome = st.error();
    } else if (self->install(std::move(*st))) {
      outcome = Error{};
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  {
    std::lock_guard lock(self->mu_);
    // Compared before clearing, so an attempt stored in the meantime is kept.
    if (self->attempt_ == attempt) self->attempt_.reset();
  }
  attempt->finish(std::move(outcome));
  if (stopped) std::rethrow_exception(stopped);
}

// A request waits for at most one reconnection: the one in flight when it
// came, or the one it starts itself when it finds the connection ended.
// Everyone waiting for an attempt gets its outcome at the same moment; after
// a failure the next request tries again.
Task<Result<Client::OpenedStream>> Client::openStreamWithReconnect() {
  std::shared_ptr<ClientConnState> st;
  std::shared_ptr<Reconnection> attempt;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return errClientClosed();
    st = current_;
    attempt = attempt_;
  }
  if (!attempt) {
    // With no attempt in flight, the current connection is tried first.
    auto s = co_await st->conn->openStream();
    if (s) co_return OpenedStream{st, std::make_shared<WrappedQUICStream>(*s)};
    // The peer's stream limit: the connection is fine, reconnecting would not help.
    if (quic::isTemporary(s.error())) co_return s.error();
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return errClientClosed();
      // Otherwise a reconnection has replaced it meanwhile: that one is tried.
      if (current_ == st) {
        // The first caller to find this connection ended creates the attempt; later callers join
        // it.
        if (!attempt_) {
          attempt_ = std::make_shared<Reconnection>(ex_);
          start = true;
        }
        attempt = attempt_;
      }
    }
    if (start && !tasks_.spawn(ex_, reconnect(shared_from_this(), attempt))) {
      // Stopping: no attempt may start any more.
      {
        std::lock_guard lock(mu_);
        if (attempt_ == attempt) attempt_.reset();
      }
      // Callers already holding this attempt get the closed error.
      attempt->finish(errClientClosed());
    }
  }
  if (attempt) {
    // A failed reconnection fails this request too; attempt_ has been cleared, so the next request
    // starts a fresh attempt.
    if (auto err = co_await attempt->outcome(); err.failed()) co_return err;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return errClientClosed();
    // Read again after waiting, since the attempt may have installed a new connection.
    st = current_;
  }
  // A failure here is returned rather than retried, so one request causes at most one
  // reconnection.
  auto s = co_await st->conn->openStream();
  if (!s) co_return s.error();
  co_return OpenedStream{st, std::make_shared<WrappedQUICStream>(*s)};
}

// Any failure, refusal included, closes the request stream; on success the stream stays open for
// the caller's traffic.
Task<Result<ServerResponse>> Client::request(quic::Stream& stream, ClientRequest req) {
  if (auto err = co_await writeRecord(stream, req); err.failed()) {
    stream.close();
    co_return err;
  }
  auto resp = co_await readServerResponse(stream);
  if (!resp) {
    stream.close();
    co_return resp.error();
  }
  if (!resp->OK) {
    stream.close();
    co_return Error::Format("connection rejected: {}", resp->Message);
  }
  co_return resp;
}

Task<Result<std::shared_ptr<net::Conn>>> Client::dialTCP(std::string addr) {
  auto [host, port, err] = net::splitHostPort(addr);
  if (err.failed()) co_return err;
  auto opened = co_await openStreamWithReconnect();
  if (!opened) co_return opened.error();
  ClientRequest req{false, std::move(host), port};
  auto resp = co_await request(*opened->stream, std::move(req));
  if (!resp) co_return resp.error();
  const auto& conn = *opened->state->conn;
  // The stream reports its connection's local and remote addresses as its own.
  co_return std::shared_ptr<net::Conn>(std::make_shared<QUICConn>(opened->stream, conn.localAddr(), conn.remoteAddr()));
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<std::shared_ptr<UDPConn>>> Client::dialUDP() {
  auto opened = co_await openStreamWithReconnect();
  if (!opened) co_return opened.error();
  ClientRequest req{true, "", 0};
  auto resp = co_await request(*opened->stream, std::move(req));
  if (!resp) co_return resp.error();
  // The server picks the session id, and it keys this connection's session map.
  const auto id = resp->UDPSessionID;
  auto queue = std::make_shared<UDPSessionQueue>(ex_);
  auto st = opened->state;
  {
    std::unique_lock lock(st->mu);
    // Registered before the session object exists so messages arriving at once are queued; a
    // repeated id replaces the earlier queue.
    st->sessions[id] = queue;
  }
  auto closeFunc = [st, id, queue] {
    std::unique_lock lock(st->mu);
    auto it = st->sessions.find(id);
    // Erases only if the entry still holds this queue, so closing a session whose id was reused
    // leaves the newer one alone; later calls do nothing.
    if (it != st->sessions.end() && it->second == queue) {
      it->second->close();
      st->sessions.erase(it);
    }
  };
  auto session = std::make_shared<QUICPktConn>(st->conn, opened->stream, std::move(closeFunc), id, queue);
  // Hold runs until the request stream fails, then closes the session.
  tasks_.spawn(ex_, session->Hold(), [c = st->conn] { c->closeWithError(closeCodeGeneric, ""); });
  co_return std::shared_ptr<UDPConn>(session);
}
VELMORIC_LOCAL_FRAMES_END

Task<Error> Client::Close() {
  std::shared_ptr<ClientConnState> st;
  std::shared_ptr<Reconnection> attempt;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    st = current_;
    attempt = attempt_;
  }
  // Those waiting for a reconnection are answered now, not when it ends.
  if (attempt) attempt->finish(errClientClosed());
  co_return st->conn->closeWithError(closeCodeGeneric, "");
}

Task<void> Client::closeAndStopConnection() {
  co_await Close();
  std::shared_ptr<ClientConnState> st;
  {
    // Once closed, the current connection is never replaced.
    std::lock_guard lock(mu_);
    st = current_;
  }
  // Waits for the connection to stop after closing it.
  co_await st->conn->stop();
}

void Client::stop() {
  // Runs the close on ex_ and blocks the calling thread until it finishes; only then are the
  // remaining tasks stopped.
  asio::co_spawn(ex_, closeAndStopConnection(), asio::use_future).get();
  tasks_.stop();
}

}  // namespace core
