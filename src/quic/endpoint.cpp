// Dialling and listening: where connections come from.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "quic/packet_reader.h"

#include "net/host_port.h"
#include "quic/address_validation.h"
#include "quic/connection.h"
#include "quic/errors.h"
#include "quic/packet_header.h"
#include "quic/stateless_reset.h"
#include "quic/task_group.h"

namespace quic {

using namespace detail;
using asio::use_awaitable;

namespace {

constexpr std::size_t shortHeaderCIDLen = 8;
// Answers (Retry packets) waiting for the socket beyond this are dropped, as
// a full network queue would.
constexpr std::size_t maxQueuedReplies = 1024;

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count());
}

// Reads the shared socket and routes each packet to its connection by the
// destination connection id: a connection on another context gets the
// packets of one read in one batch, a started one on the listener's own
// context reads each where the reader put it. All state lives on the
// listener's strand.
// The listener owns its connections through conns_ (by connection id; a
// connection removes its ids as they retire and when it has ended); they
// refer back to it weakly.
class ListenerImpl final : public Listener, public ConnectionOwner, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::any_io_executor ex, std::shared_ptr<net::PacketConn> pc, ServerTLSConfig tls, Config cfg)
      : ex_(ex), strand_(asio::make_strand(ex)), pc_(std::move(pc)), reader_(pc_), tls_(std::move(tls)), cfg_(cfg) {}

  void start() {
    pc_->setReadDeadline(base::noDeadline);
    tasks_.spawn(strand_, readLoop(shared_from_this()), shared_from_this());
  }

  Task<void> stop() override {
    auto conns = co_await base::runOn(
        strand_, [](std::shared_ptr<ListenerImpl> self) -> Task<std::vector<std::shared_ptr<ConnectionImpl>>> {
          self->shutdown(errServerClosed());
          co_return std::move(self->stopping_);
        }(shared_from_this()));
    // Each closes with CONNECTION_CLOSE (the shutdown above asked for it) and
    // ends its tasks; then ours.
    for (auto& c : conns) co_await c->stop();
    co_await base::runOn(strand_, [](std::shared_ptr<ListenerImpl> self) -> Task<bool> {
      co_await self->tasks_.join(self->strand_);
      co_return true;
    }(shared_from_this()));
  }

  Task<Result<std::shared_ptr<Connection>>> accept() override {
    auto self = shared_from_this();
    co_return co_await base::runOn(strand_,
                                   [](std::shared_ptr<ListenerImpl> self) -> Task<Result<std::shared_ptr<Connection>>> {
                                     for (;;) {
                                       if (!self->ready_.empty()) {
                                         auto c = std::move(self->ready_.front());
                                         self->ready_.pop_front();
                                         co_return std::shared_ptr<Connection>(std::move(c));
                                       }
                                       if (self->closed_) co_return self->closeErr_;
                                       co_await self->acceptWait_.wait(self->strand_, base::noDeadline);
                                     }
                                   }(self));
  }

  Error close() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->shutdown(errServerClosed()); });
    return {};
  }

  net::Endpoint addr() const override { return pc_->localAddr(); }

  void addConnectionID(const std::string& cid, std::shared_ptr<ConnectionImpl> c) override {
    asio::dispatch(strand_, [self = shared_from_this(), cid, c = std::move(c)]() mutable {
      if (self->closed_) {
        c->shutdown();
        return;
      }
      self->conns_[cid] = std::move(c);
    });
  }

  void removeConnectionID(const std::string& cid) override {
    asio::dispatch(strand_, [self = shared_from_this(), cid] { self->conns_.erase(cid); });
  }

  void handshakeDone(std::shared_ptr<ConnectionImpl> c) override {
    asio::dispatch(strand_, [self = shared_from_this(), c = std::move(c)]() mutable {
      self->pending_.erase(c);
      if (self->closed_) return;
      self->ready_.push_back(std::move(c));
      self->acceptWait_.notifyAll();
    });
  }

  void connectionEnded(std::shared_ptr<ConnectionImpl> c) override {
    asio::dispatch(strand_, [self = shared_from_this(), c = std::move(c)] { self->pending_.erase(c); });
  }

 private:
  static Task<void> readLoop(std::shared_ptr<ListenerImpl> self) {
    PacketReader::Sink sink = [l = self.get()](std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
      l->route(pkt, from);
    };
    while (!self->closed_) {
      auto err = co_await self->reader_.readSome(sink);
      self->flushRouted();
      self->flushReplies();
      if (self->closed_) break;
      if (err.failed()) {
        if (base::isTimeout(err)) {
          self->pc_->setReadDeadline(base::noDeadline);
          continue;
        }
        self->shutdown(err);
        break;
      }
    }
  }

  // One hand-over per connection and batch, in buffers that come back here
  // once read.
  void flushRouted() {
    for (auto& [c, batch] : routed_) c->deliver(std::move(batch), batches_);
    routed_.clear();
  }

  // A connection on another thread (or one that has not started yet) gets
  // its packets copied into its batch; one served where the listener runs
  // reads them where they lie, before the reader's buffer is reused.
  void routeTo(const std::shared_ptr<ConnectionImpl>& c, std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
    if ((routed_.empty() || !routed_.contains(c)) && c->takesPacketsInline()) {
      // The connection may let go of its ids, and so of the listener's
      // reference, while it reads.
      auto hold = c;
      hold->receiveInline(pkt, from);
      return;
    }
    auto [it, added] = routed_.try_emplace(c);
    if (added) it->second = batches_->take();
    it->second.add(pkt, from);
  }

  void flushReplies() {
    if (replies_.empty() || sendingReplies_) return;
    sendingReplies_ = true;
    tasks_.spawn(strand_, sendReplies(shared_from_this()), shared_from_this());
  }

  static Task<void> sendReplies(std::shared_ptr<ListenerImpl> self) {
    while (!self->replies_.empty() && !self->closed_) {
      auto r = std::move(self->replies_.front());
      self->replies_.pop_front();
      co_await self->pc_->writeTo(r.data, r.from);
    }
    self->sendingReplies_ = false;
  }

  void route(std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
    auto vc = decodePacketHeader(pkt, shortHeaderCIDLen);
    if (!vc) return;  // not QUIC, or a version we do not speak
    std::string dcid(reinterpret_cast<const char*>(vc->dcid), vc->dcidlen);
    if (auto it = conns_.find(dcid); it != conns_.end()) {
      routeTo(it->second, pkt, from);
      return;
    }
    if (!(pkt[0] & 0x80)) {
      queueReset(pkt, *vc, from);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    // Every handshake costs a connection, TLS state and the server's first
    // flight. Beyond a few at once a client must first show that it
    // receives at its address, which costs a spoofed or careless sender's
    // Initial one small packet and no state.
    std::optional<ngtcp2_cid> retriedFrom;
    if (hd.token.len > 0) {
      retriedFrom = retry_.validate(hd, from, nowTs());
      if (!retriedFrom) return;  // not ours, or too old: not worth an answer
    } else if (pending_.size() >= cfg_.retryAbovePendingHandshakes) {
      if (replies_.size() >= maxQueuedReplies) return;
      if (auto r = retry_.retryFor(hd, from, nowTs())) replies_.push_back({std::move(*r), from});
      return;
    }
    if (pending_.size() >= cfg_.maxPendingHandshakes) return;
    auto creds = credentials();
    if (!creds) return;
    // A new connection takes the next context of the pool the listener runs
    // in, and stays there with everything that serves it.
    auto* pool = base::ContextPool::current();
    ConnectionImpl::Params p{pool ? pool->next() : ex_, pc_, from, cfg_};
    auto c = ConnectionImpl::newServer(std::move(p), hd, std::move(*creds), tls_.alpn,
                                       std::weak_ptr<ConnectionOwner>(shared_from_this()),
                                       retriedFrom ? &*retriedFrom : nullptr);
    if (!c) return;
    pending_.insert(*c);
    // Routing takes effect at once: the next Initial must not make a second
    // connection.
    conns_[dcid] = *c;
    routeTo(*c, pkt, from);
  }

  // A short header packet for a connection we do not know: its client may
  // still think it is talking to us (a restart), so it learns otherwise now
  // rather than after its idle time-out. Sent after the batch is routed.
  void queueReset(std::span<const std::uint8_t> pkt, const ngtcp2_version_cid& vc, const net::Endpoint& from) {
    if (vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, maxStatelessResetLen> buf;
    std::size_t n = writeStatelessReset(buf, cfg_.statelessResetKey, pkt, dcid);
    // A lost or dropped reset costs nothing: the client's next packet asks
    // again.
    if (n == 0 || replies_.size() >= maxQueuedReplies) return;
    replies_.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), from});
  }

  // The certificate is asked for on every handshake; parsing is skipped while
  // the callback keeps returning the same pair.
  Result<std::shared_ptr<Credentials>> credentials() {
    if (!tls_.getCertificate) return Error::New("tls: no certificate");
    auto key = tls_.getCertificate();
    if (!key) return Error::New("tls: no certificate");
    if (key != lastKey_) {
      auto c = serverCredentials(*key);
      if (!c) return c.error();
      lastKey_ = key;
      lastCreds_ = *c;
    }
    return lastCreds_;
  }

  void shutdown(Error err) {
    if (closed_) return;
    closed_ = true;
    closeErr_ = std::move(err);
    acceptWait_.notifyAll();
    std::vector<std::shared_ptr<ConnectionImpl>> all;
    for (auto& [cid, c] : conns_) all.push_back(c);
    conns_.clear();
    for (auto& c : ready_) all.push_back(c);
    ready_.clear();
    pending_.clear();
    replies_.clear();
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (auto& c : all) c->shutdown();
    stopping_ = std::move(all);
    reader_.wake();
  }

  asio::any_io_executor ex_;
  Strand strand_;
  std::shared_ptr<net::PacketConn> pc_;
  PacketReader reader_;
  std::map<std::shared_ptr<ConnectionImpl>, PacketBatch> routed_;
  std::shared_ptr<PacketBatchPool> batches_ = std::make_shared<PacketBatchPool>();
  ServerTLSConfig tls_;
  Config cfg_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> conns_;
  std::deque<std::shared_ptr<ConnectionImpl>> ready_;
  // Handshakes in progress.
  std::unordered_set<std::shared_ptr<ConnectionImpl>> pending_;
  RetryTokens retry_;
  std::deque<ConnectionImpl::Packet> replies_;
  bool sendingReplies_ = false;
  WaitList acceptWait_;
  bool closed_ = false;
  Error closeErr_;
  std::shared_ptr<const CertifiedKey> lastKey_;
  std::shared_ptr<Credentials> lastCreds_;
  // The connections a shutdown closed, for stop() to wait for.
  std::vector<std::shared_ptr<ConnectionImpl>> stopping_;
  TaskGroup tasks_;
};

}  // namespace

Task<Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<net::PacketConn> pc, net::Endpoint server,
                                               std::string host, ClientTLSConfig tls, Config cfg) {
  std::string name = tls.serverName;
  if (name.empty()) {
    auto [h, port, err] = net::splitHostPort(host);
    name = err.failed() ? host : h;
  }
  pc->setReadDeadline(base::noDeadline);
  auto ex = co_await asio::this_coro::executor;
  auto c = ConnectionImpl::newClient({ex, pc, server, cfg}, name, tls);
  if (!c) co_return c.error();
  if (auto err = co_await (*c)->runClient(); err.failed()) co_return err;
  co_return std::shared_ptr<Connection>(std::move(*c));
}

Result<std::shared_ptr<Listener>> listen(asio::any_io_executor ex, std::shared_ptr<net::PacketConn> pc,
                                         ServerTLSConfig tls, Config cfg) {
  if (!tls.getCertificate) return Error::New("quic: a certificate is required");
  if (cfg.statelessResetKey.empty()) cfg.statelessResetKey = randomStatelessResetKey();
  auto l = std::make_shared<ListenerImpl>(std::move(ex), std::move(pc), std::move(tls), cfg);
  l->start();
  return std::shared_ptr<Listener>(std::move(l));
}

}  // namespace quic
