#include "conns/faketcp/tcp_conn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/error.h"
#include "base/run_on.h"
#include "base/serialised.h"
#include "conns/faketcp/rule_registry.h"
#include "net/accept_backoff.h"

namespace faketcp {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::use_awaitable;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr auto useTuple = asio::as_tuple(use_awaitable);

// How far behind the end of what a flow has sent its peer's ack may be: as
// far as the largest window a TCP may have. The carrier keeps to no window,
// but its peer's ack lags by about what is in flight, which the QUIC layer's
// congestion window keeps far below this.
constexpr std::uint32_t maxAckLag = 1u << 30;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return ip::address_v6(a.to_v6().to_bytes());  // without zone
  return a;
}

// An IPv4-mapped address in its IPv4 form; an IPv6 zone stays, since a
// link-local address cannot be reached or bound without it.
ip::address withZone(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// A peer as a socket of the local address's family reports it: an IPv4 peer
// of an IPv6 socket IPv4-mapped, without zone.
ip::address inLocalFamily(const ip::address& peer, const ip::address& local) {
  const auto a = unmapped(peer);
  if (a.is_v4() && local.is_v6()) return ip::make_address_v6(ip::v4_mapped, a.to_v4());
  return a;
}

RawProtocol::endpoint rawEndpoint(const ip::address& a) {
  ip::tcp::endpoint ep(a, 0);
  return RawProtocol::endpoint(ep.data(), ep.size(), IPPROTO_TCP);
}

ip::address addressOf(const RawProtocol::endpoint& ep) {
  const auto* sa = ep.data();
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return ip::address_v4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return ip::address_v6(b);
}

net::Endpoint asEndpoint(const ip::tcp::endpoint& ep) { return net::Endpoint(ep.address(), ep.port()); }

ip::tcp::acceptor listenAt(asio::any_io_executor ex, const ip::tcp::endpoint& ep, boost::system::error_code& ec) {
  ip::tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(ip::v6_only(false), ec);
  if (!ec) {
    // Each accepted connection keeps its client's SYN, as the kernel checked
    // it: the number its emulated segments start from (see accepted()).
    int on = 1;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_SAVE_SYN, &on, sizeof on);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

// The kernel listener. On the wildcard address of either family it takes
// both, as the raw sockets and the rules do; a host without IPv6 falls back
// to IPv4.
ip::tcp::acceptor openListener(asio::any_io_executor ex, const net::Endpoint& local, boost::system::error_code& ec) {
  const auto addr = withZone(local.address());
  if (!addr.is_unspecified()) return listenAt(ex, ip::tcp::endpoint(addr, local.port()), ec);
  auto both = listenAt(ex, ip::tcp::endpoint(ip::address_v6::any(), local.port()), ec);
  if (!ec) return both;
  return listenAt(ex, ip::tcp::endpoint(ip::address_v4::any(), local.port()), ec);
}

std::uint16_t randomWindow() {
  std::array<std::uint8_t, 2> b{};
  if (::getrandom(b.data(), b.size(), 0) != 2) b = {0, 0};
  return static_cast<std::uint16_t>((b[0] << 8 | b[1]) | 0x8000);
}

Error rawSocketError(const boost::system::error_code& ec) {
  auto err = Error::FromCode(ec);
  if (ec == boost::system::errc::operation_not_permitted || ec == boost::system::errc::permission_denied) {
    return err.wrap("faketcp needs the privilege to open raw sockets (CAP_NET_RAW)");
  }
  return err;
}

// Opens a raw TCP socket of a's family, bound to a (with bind) or connected to
// it; non-blocking, so that a write never holds up the connection.
Result<std::shared_ptr<Handle>> openRaw(asio::any_io_executor ex, const ip::address& a, bool bind) {
  auto h = std::make_shared<Handle>(Handle{RawSocket(ex), {}});
  boost::system::error_code ec;
  h->socket.open(RawProtocol(a.is_v4() ? AF_INET : AF_INET6, IPPROTO_TCP), ec);
  if (ec) return rawSocketError(ec);
  if (bind) {
    h->socket.bind(rawEndpoint(a), ec);
    h->local = a;
  } else {
    h->socket.connect(rawEndpoint(a), ec);
  }
  if (!ec) h->socket.non_blocking(true, ec);
  if (ec) return Error::FromCode(ec);
  return h;
}

// The sequence number of the SYN that opened an accepted connection, as the
// kernel saved it; none when it kept none (a connection of a SYN cookie).
std::optional<std::uint32_t> savedSynSeq(KernelConn& c) {
  std::array<std::uint8_t, 512> b{};
  socklen_t len = b.size();
  if (::getsockopt(c.native_handle(), IPPROTO_TCP, TCP_SAVED_SYN, b.data(), &len) != 0) return std::nullopt;
  std::span<const std::uint8_t> bytes(b.data(), len);
  std::size_t ipLen = 0;
  if (auto v4 = ipv4HeaderLen(bytes); v4 > 0 && bytes[9] == IPPROTO_TCP) {
    ipLen = v4;
  } else if (bytes.size() >= 40 && bytes[0] >> 4 == 6 && bytes[6] == IPPROTO_TCP) {
    ipLen = 40;  // a SYN with extension headers is passed over
  } else {
    return std::nullopt;
  }
  auto seg = parseSegment(bytes.subspan(ipLen));
  if (!seg || !(seg->header.flags & syn)) return std::nullopt;
  return seg->header.seq;
}

// Closes at once, without the kernel's closing handshake: the kernel's RST
// leaves with the connection's TTL (1 while it is silenced, so the rule
// drops it) and nothing is left to retransmit.
Error abortConn(KernelConn& c) {
  boost::system::error_code ec;
  c.set_option(asio::socket_base::linger(true, 0), ec);
  c.close(ec);
  return Error::FromCode(ec);
}

// Writes the key of ep into key, reusing its buffer.
void putFlowKey(std::string& key, const net::Endpoint& ep) {
  const auto a = unmapped(ep.address());
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    ::inet_ntop(AF_INET, b.data(), text.data(), text.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, b.data(), text.data(), text.size());
  }
  std::array<char, 8> port{};
  const auto end = std::to_chars(port.data(), port.data() + port.size(), ep.port()).ptr;
  key.clear();
  if (a.is_v6()) key += '[';
  key += text.data();
  key += a.is_v6() ? "]:" : ":";
  key.append(port.data(), end);
}

}  // namespace

std::string flowKey(const net::Endpoint& ep) {
  std::string key;
  key.reserve(48);
  putFlowKey(key, ep);
  return key;
}

Error setTTL(KernelConn& conn, int ttl) {
  boost::system::error_code ec;
  auto local = conn.local_endpoint(ec);
  if (ec) return Error::FromCode(ec);
  int v = ttl;
  int rc = unmapped(local.address()).is_v4()
               ? ::setsockopt(conn.native_handle(), IPPROTO_IP, IP_TTL, &v, sizeof v)
               : ::setsockopt(conn.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
  if (rc != 0) return Error::FromErrno(errno);
  return {};
}

Error setDSCP(RawSocket& s, int dscp) {
  if (!s.is_open()) return Error::FromCode(asio::error::bad_descriptor);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::FromErrno(errno);
  }
  // The code point sits above the two ECN bits in both families; an
  // unshifted traffic class would mark another class and claim ECN.
  int v = dscp << 2;
  int rc = ss.ss_family == AF_INET ? ::setsockopt(s.native_handle(), IPPROTO_IP, IP_TOS, &v, sizeof v)
                                   : ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof v);
  if (rc != 0) return Error::FromErrno(errno);
  return {};
}

TCPConn::TCPConn(asio::any_io_executor ex) : serial_(ex), cleanerTimer_(serial_.executor()) {}

TCPConn::Flow& TCPConn::lockflow(const std::string& key) {
  auto [it, fresh] = flowTable_.try_emplace(key);
  if (fresh) it->second.ts = base::Clock::now();
  return it->second;
}

// A caller on the connection's pinned context runs inline: no hop, no
// coroutine of its own per datagram.
Task<net::PacketResult> TCPConn::readFrom(std::span<std::uint8_t> buf) {
  if (serial_.pinned() && serial_.here()) co_return co_await readOnStrand(buf);
  co_return co_await base::runOn(serial_.executor(), readOnStrand(buf));
}

Task<net::IOResult> TCPConn::writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) {
  if (serial_.pinned() && serial_.here()) co_return co_await writeOnStrand(buf, to);
  co_return co_await base::runOn(serial_.executor(), writeOnStrand(buf, to));
}

Task<net::PacketResult> TCPConn::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    // Read again after every wake-up: a new deadline applies to a read that
    // is already waiting.
    const auto deadline = readDeadline_.load();
    if (die_) co_return net::PacketResult{0, {}, base::eof()};
    // A datagram already waiting is taken even when the deadline has passed.
    if (queued_ > 0) {
      auto& m = queue_[queueHead_];
      const auto n = std::min(buf.size(), m.n);
      std::copy_n(m.bts.begin(), n, buf.begin());
      net::PacketResult r{n, m.addr, {}};
      queueHead_ = (queueHead_ + 1) % queue_.size();
      --queued_;
      wake(roomWaiters_);
      co_return r;
    }
    if (deadline != base::noDeadline && deadline <= base::Clock::now()) {
      co_return net::PacketResult{0, {}, base::timeout()};
    }
    asio::steady_timer wait(serial_.executor(), deadline == base::noDeadline ? base::TimePoint::max() : deadline);
    readers_.push_back(&wait);
    co_await wait.async_wait(useTuple);
    std::erase(readers_, &wait);
  }
}

void TCPConn::wake(const std::vector<asio::steady_timer*>& waiters) {
  for (auto* t : waiters) t->cancel();
}

void TCPConn::wakeReaders() {
  if (serial_.here()) {
    wake(readers_);
    return;
  }
  asio::post(serial_.executor(), [self = shared_from_this()] { wake(self->readers_); });
}

Task<net::IOResult> TCPConn::writeOnStrand(std::span<const std::uint8_t> buf, net::Endpoint to) {
  auto self = shared_from_this();
  if (die_) co_return net::IOResult{0, base::eof()};
  const auto deadline = writeDeadline_.load();
  if (deadline != base::noDeadline && deadline <= base::Clock::now()) co_return net::IOResult{0, base::timeout()};

  // Nothing is kept for a peer without a flow: there is nobody to send to.
  putFlowKey(writeKey_, to);
  auto it = flowTable_.find(writeKey_);
  if (it == flowTable_.end() || !it->second.handle) co_return net::IOResult{buf.size(), {}};
  auto& f = it->second;
  const auto handle = f.handle;
  const auto dst = unmapped(to.address());
  auto ec = emit(f, to, psh | ack, buf);
  f.seq += static_cast<std::uint32_t>(buf.size());
  if (f.sentKnown && static_cast<std::int32_t>(f.seq - f.sentUpTo) > 0) f.sentUpTo = f.seq;
  f.drifted = true;

  // The segment is tried at once; only when the socket's buffer is full does
  // a copy of it wait, since the flow (and its buffer) may expire meanwhile.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    std::vector<std::uint8_t> copy = f.buf;
    std::size_t n = 0;
    if (tcpconn_) {
      std::tie(ec, n) = co_await handle->socket.async_send(asio::buffer(copy), useTuple);
    } else {
      std::tie(ec, n) = co_await handle->socket.async_send_to(asio::buffer(copy), rawEndpoint(dst), useTuple);
    }
    if (ec && die_) co_return net::IOResult{0, base::eof()};
  }
  co_return net::IOResult{buf.size(), Error::FromCode(ec)};
}

boost::system::error_code TCPConn::emit(Flow& f, const net::Endpoint& to, std::uint8_t flags,
                                        std::span<const std::uint8_t> payload) {
  const auto dst = unmapped(to.address());
  f.tcpHeader.srcPort = localPort_;
  f.tcpHeader.dstPort = to.port();
  f.tcpHeader.window = randomWindow();
  f.tcpHeader.ack = f.ack;
  f.tcpHeader.seq = f.seq;
  f.tcpHeader.flags = flags;
  const auto src = tcpconn_ ? unmapped(local_.address()) : f.handle->local;
  buildSegment(f.buf, f.tcpHeader, payload, src, dst);
  boost::system::error_code ec;
  if (tcpconn_) {
    f.handle->socket.send(asio::buffer(f.buf), 0, ec);
  } else {
    f.handle->socket.send_to(asio::buffer(f.buf), rawEndpoint(dst), 0, ec);
  }
  return ec;
}

Error TCPConn::close() {
  if (serial_.here()) return closeOnStrand();
  asio::post(serial_.executor(), [self = shared_from_this()] { self->closeOnStrand(); });
  return {};
}

Error TCPConn::closeOnStrand() {
  if (die_) return {};
  die_ = true;
  wake(readers_);
  wake(roomWaiters_);
  cleanerTimer_.cancel();
  Error result;
  boost::system::error_code ec;
  if (listener_) {
    listener_->close(ec);
    result = Error::FromCode(ec);
  }
  // While the raw sockets are still open, so that each peer hears the end.
  for (auto it = flowTable_.begin(); it != flowTable_.end();) {
    const bool ours = it->second.conn && it->second.conn == tcpconn_;
    auto err = forget(it++);
    if (ours) result = err;
  }
  if (tcpconn_ && tcpconn_->is_open()) result = abortConn(*tcpconn_);
  for (auto& h : handles_) h->socket.close(ec);
  if (!rules_.empty()) tasks_.spawn(serial_.executor(), releaseRules(std::exchange(rules_, {})));
  return result;
}

Task<void> TCPConn::stop() { co_await base::runOn(serial_.executor(), stopOnStrand()); }

Task<void> TCPConn::stopOnStrand() {
  auto self = shared_from_this();
  closeOnStrand();
  co_await tasks_.join();
}

Error TCPConn::setDeadline(base::TimePoint t) {
  readDeadline_.store(t);
  writeDeadline_.store(t);
  wakeReaders();
  return {};
}

Error TCPConn::setReadDeadline(base::TimePoint t) {
  readDeadline_.store(t);
  wakeReaders();
  return {};
}

Error TCPConn::setWriteDeadline(base::TimePoint t) {
  writeDeadline_.store(t);
  return {};
}

Error TCPConn::setReadBuffer(int bytes) {
  for (auto& h : handles_) {
    boost::system::error_code ec;
    h->socket.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    if (ec) return Error::FromCode(ec);
  }
  return {};
}

Error TCPConn::setWriteBuffer(int bytes) {
  for (auto& h : handles_) {
    boost::system::error_code ec;
    h->socket.set_option(asio::socket_base::send_buffer_size(bytes), ec);
    if (ec) return Error::FromCode(ec);
  }
  return {};
}

Error TCPConn::setDSCP(int dscp) {
  for (auto& h : handles_) {
    if (auto err = faketcp::setDSCP(h->socket, dscp); err.failed()) return err;
  }
  return {};
}

int TCPConn::nativeHandle() const {
  if (handles_.empty()) return -1;
  return const_cast<RawSocket&>(handles_.front()->socket).native_handle();
}

Result<int> TCPConn::syscallConn() const {
  static const Error noHandles = Error::New("no handles");
  if (handles_.empty()) return noHandles;
  return nativeHandle();
}

void TCPConn::startCapture(std::shared_ptr<Handle> handle) {
  tasks_.spawn(serial_.executor(), captureFlow(std::move(handle), localPort_));
}

void TCPConn::startCleaner() { tasks_.spawn(serial_.executor(), cleaner()); }

void TCPConn::startDrain(std::shared_ptr<KernelConn> conn, std::string key) {
  tasks_.spawn(serial_.executor(), drain(std::move(conn), std::move(key)));
}

// Waits until the socket is readable, then takes every segment it holds
// without waiting again: one wake-up for a burst, and no allocation per
// segment. While the queue is full the segments stay in the kernel.
Task<void> TCPConn::captureFlow(std::shared_ptr<Handle> handle, std::uint16_t port) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    if (die_) co_return;
    if (queued_ == queue_.size()) {
      asio::steady_timer room(serial_.executor(), base::TimePoint::max());
      roomWaiters_.push_back(&room);
      co_await room.async_wait(useTuple);
      std::erase(roomWaiters_, &room);
      continue;
    }
    auto [ec] = co_await handle->socket.async_wait(RawSocket::wait_read, useTuple);
    if (ec || die_) co_return;
    if (!capturePending(handle, port, buf)) co_return;
  }
}

bool TCPConn::capturePending(const std::shared_ptr<Handle>& handle, std::uint16_t port,
                             std::vector<std::uint8_t>& buf) {
  const std::size_t before = queued_;
  bool alive = true;
  while (queued_ < queue_.size() && !die_) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // A packet longer than the buffer is cut to its size.
    auto n = ::recvfrom(handle->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      alive = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      break;
    }
    std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
    if (from.ss_family == AF_INET) bytes = bytes.subspan(ipv4HeaderLen(bytes));
    captured(handle, port, bytes,
             addressOf(RawProtocol::endpoint(reinterpret_cast<sockaddr*>(&from), len, IPPROTO_TCP)));
  }
  if (queued_ > before) wake(readers_);
  return alive;
}

void TCPConn::captured(const std::shared_ptr<Handle>& handle, std::uint16_t port, std::span<const std::uint8_t> bytes,
                       const ip::address& from) {
  auto seg = parseSegment(bytes);
  if (!seg || seg->header.dstPort != port) return;
  // Every kernel drops a segment whose checksum is wrong. Ours always carry
  // theirs; a kernel's own control segments (no payload) may come with the
  // sum left to offload, where no wire was crossed.
  const auto sum = checkChecksum(bytes, from, handle->local);
  if (sum == Checksum::wrong || (sum == Checksum::leftToOffload && !seg->payload.empty())) return;
  const net::Endpoint peer(inLocalFamily(from, local_.address()), seg->header.srcPort);
  if (peer != lastPeer_ || lastKey_.empty()) {
    lastPeer_ = peer;
    putFlowKey(lastKey_, peer);
  }
  auto it = flowTable_.find(lastKey_);
  if (it == flowTable_.end()) return;  // no kernel connection of ours: a stranger's
  auto& f = it->second;
  // A segment for the flow's ports that came to another local address than
  // its kernel connection's is a stranger's: taken, it would send the flow's
  // segments from an address the peer does not know.
  if (f.handle != handle && (f.handle || !tcpconn_)) return;
  const auto& h = seg->header;
  if (h.flags & syn) {
    // Only the answer to our own dial teaches the flow its numbers; a SYN
    // changes nothing on a flow that has them.
    if (!tcpconn_ || f.synced || !(h.flags & ack)) return;
    f.ack = h.seq + 1;
    f.synced = f.fromSyn = true;
  }
  if (h.flags & (fin | rst)) {
    // As a real TCP, believe an end only at the number expected next: a
    // blind stranger would have to guess it.
    if (f.synced && h.seq == f.ack) forget(it, (h.flags & rst) != 0);
    return;
  }
  f.ts = base::Clock::now();
  if (h.flags & ack) {
    if (f.sentKnown) {
      // As a real TCP, take no ack for data not sent yet, nor one further
      // behind than a window reaches: the flow would go on with numbers its
      // peer does not expect, and its closing reset would be ignored.
      if (f.sentUpTo - h.ack <= maxAckLag) f.seq = h.ack;
    } else {
      // Where the kernel's numbers started is known here only from the
      // peer, so every ack is taken until a segment it can trust tells: the
      // answer to our dial, or one at the number the peer's SYN set (which
      // a blind stranger would have to guess).
      f.seq = h.ack;
      if ((h.flags & syn) || (f.fromSyn && h.seq == f.ack)) {
        f.sentUpTo = h.ack;
        f.sentKnown = true;
      }
    }
  }
  if ((h.flags & psh) && !f.synced) {
    // The peer's first number was not learnt: its data starts here.
    f.ack = h.seq;
    f.synced = true;
  }
  if ((h.flags & psh) && f.ack == h.seq) f.ack = h.seq + static_cast<std::uint32_t>(seg->payload.size());
  // The client's one raw socket: it sends nothing before it has heard from
  // the server.
  f.handle = handle;
  if (!(h.flags & psh)) return;
  auto& m = queue_[(queueHead_ + queued_) % queue_.size()];
  m.n = std::min(seg->payload.size(), m.bts.size());
  std::copy_n(seg->payload.begin(), m.n, m.bts.begin());
  m.addr = peer;
  ++queued_;
}

void TCPConn::peerProved(const net::Endpoint& peer) {
  auto apply = [self = shared_from_this(), key = flowKey(peer)] {
    auto it = self->flowTable_.find(key);
    if (it == self->flowTable_.end() || !it->second.silent) return;
    it->second.silent = false;
    self->silent_.leave(key);
  };
  if (serial_.here()) {
    apply();
    return;
  }
  asio::post(serial_.executor(), std::move(apply));
}

void TCPConn::setFlowExpiry(base::Duration expiry) {
  asio::dispatch(serial_.executor(), [self = shared_from_this(), expiry] {
    self->flowExpiry_ = expiry;
    self->cleanerTimer_.cancel();  // the next pass follows the new period
  });
}

Task<void> TCPConn::cleaner() {
  auto self = shared_from_this();
  for (;;) {
    cleanerTimer_.expires_after(flowExpiry_);
    auto [ec] = co_await cleanerTimer_.async_wait(useTuple);
    if (die_) co_return;
    if (ec == asio::error::operation_aborted) continue;
    const auto now = base::Clock::now();
    for (auto it = flowTable_.begin(); it != flowTable_.end();) {
      if (now - it->second.ts > flowExpiry_) {
        forget(it++);
      } else {
        ++it;
      }
    }
  }
}

// Runs until the listener is closed; running out of descriptors or memory
// only pauses it. Out of descriptors, an idle kernel connection makes room
// first: otherwise connections that never carry a client could keep every
// client out.
Task<void> TCPConn::acceptLoop() {
  auto self = shared_from_this();
  net::AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await listener_->async_accept(useTuple);
    if (die_) co_return;
    if (ec && net::isTemporaryAcceptError(ec)) {
      const bool noDescriptor =
          ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
      if (auto victim = silent_.victim(); noDescriptor && victim) {
        silent_.leave(*victim);
        forget(flowTable_.find(*victim));
        continue;
      }
      co_await backoff.wait();
      continue;
    }
    if (ec) co_return;
    backoff.reset();
    accepted(std::move(sock));
  }
}

void TCPConn::accepted(ip::tcp::socket sock) {
  if (die_) return;
  auto c = std::make_shared<KernelConn>(std::move(sock));
  boost::system::error_code ec;
  // A connection that cannot be silenced would send its own segments on
  // the flow's addresses; it is passed over.
  auto remote = c->remote_endpoint(ec);
  ip::tcp::endpoint here;
  if (!ec) here = c->local_endpoint(ec);
  if (ec || setTTL(*c, 1).failed()) {
    c->close(ec);
    return;
  }
  auto key = flowKey(asEndpoint(remote));
  if (auto displaced = silent_.admit(key, unmapped(remote.address()))) forget(flowTable_.find(*displaced));
  auto& f = lockflow(key);
  if (f.conn && f.conn != c) {
    // The peer's earlier connection on these ports has gone; so have its
    // numbers.
    abortConn(*f.conn);
    f = Flow{};
    f.ts = base::Clock::now();
  }
  f.conn = c;
  // The raw socket of the address the client dialled, if one was opened
  // there.
  for (const auto& h : handles_) {
    if (unmapped(h->local) == unmapped(here.address())) {
      f.handle = h;
      break;
    }
  }
  if (auto isn = savedSynSeq(*c)) {
    // What the client sent before the accept waits in the kernel, which
    // took it in order: its next number follows.
    f.ack = *isn + 1 + static_cast<std::uint32_t>(c->available(ec));
    f.synced = f.fromSyn = true;
  }
  f.silent = true;
  startDrain(std::move(c), std::move(key));
}

// Waits for the kernel connection to be readable and discards what it holds
// without copying it (MSG_TRUNC), so an idle connection holds no buffer of
// ours. At its end or failure the connection is closed and its flow
// forgotten; whatever it discarded has moved the kernel's numbers away from
// the peer kernel's, which decides how forget() closes it.
Task<void> TCPConn::drain(std::shared_ptr<KernelConn> conn, std::string key) {
  auto self = shared_from_this();
  bool took = false, marked = false, reset = false;
  for (bool open = true; open;) {
    auto [ec] = co_await conn->async_wait(KernelConn::wait_read, useTuple);
    if (ec || die_ || !conn->is_open()) co_return;  // closed here
    for (;;) {
      const auto n = ::recv(conn->native_handle(), nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
      if (n > 0) {
        took = true;
        continue;
      }
      open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      reset = n < 0 && !open;
      break;
    }
    if (took && !marked) {
      // The kernel has taken emulated data: its numbers are no longer the
      // peer kernel's.
      marked = true;
      if (auto it = flowTable_.find(key); it != flowTable_.end() && it->second.conn == conn) it->second.drifted = true;
    }
  }
  auto it = flowTable_.find(key);
  if (it != flowTable_.end() && it->second.conn == conn) {
    forget(it, reset);
    co_return;
  }
  abortConn(*conn);
}

// The peer expects next either the end of all that was sent, when it has
// had everything, or the number its latest ack named, to which seq falls
// back. An ack that crossed our last segments takes seq back although the
// peer has had them, so the reset goes at both numbers: the peer believes
// the one it expects and ignores the other.
void TCPConn::sayReset(Flow& f, const net::Endpoint& to) {
  emit(f, to, rst | ack, {});
  if (f.sentKnown && f.sentUpTo != f.seq) {
    f.seq = f.sentUpTo;
    emit(f, to, rst | ack, {});
  }
}

// While no emulated data has passed, the two kernels' numbers agree and the
// kernel's own close, let through with TTL 64, ends both ends (an idle
// connection, a client of the wrong kind). Afterwards the peer's kernel
// would drop it as old, and both ends would retransmit their FINs for
// minutes: the peer hears a RST on the raw socket instead, at the number it
// expects next, and the kernel connection goes at once without a word.
Error TCPConn::forget(std::map<std::string, Flow>::iterator it, bool peerReset) {
  if (it == flowTable_.end()) return {};
  auto& f = it->second;
  Error err;
  if (auto& c = f.conn; c && c->is_open()) {
    boost::system::error_code ec;
    const bool inStep = !f.drifted && c->available(ec) == 0 && !ec;
    if (inStep && !peerReset) {
      setTTL(*c, 64);
      c->close(ec);
      err = Error::FromCode(ec);
    } else {
      auto remote = c->remote_endpoint(ec);
      if (!peerReset && f.handle && !ec) sayReset(f, asEndpoint(remote));
      err = abortConn(*c);
    }
  }
  if (f.silent) silent_.leave(it->first);
  flowTable_.erase(it);
  return err;
}

Task<void> TCPConn::installRules(std::optional<ip::address> server, std::uint16_t port) {
  for (const bool v6 : {false, true}) {
    // A server's rules name only its port, so it takes clients of either
    // family; a client's names its server, which the command of the other
    // family would refuse.
    if (server && server->is_v6() != v6) continue;
    Rule rule{v6 ? "ip6tables" : "iptables", server ? clientRule(v6, *server, port) : serverRule(v6, port)};
    co_await useRule(rule);
    if (die_) {
      // Closed while the command ran: its release has gone already.
      co_await releaseRule(std::move(rule));
      continue;
    }
    rules_.push_back(std::move(rule));
  }
}

Task<void> TCPConn::releaseRules(std::vector<Rule> rules) {
  for (auto& rule : rules) co_await releaseRule(std::move(rule));
}

Task<Result<std::shared_ptr<TCPConn>>> TCPConn::dialOnStrand(net::Endpoint server, base::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto serverIP = withZone(server.address());
  auto raw = openRaw(serial_.executor(), serverIP, false);
  if (!raw) co_return raw.error();
  auto kernel = std::make_shared<KernelConn>(serial_.executor());
  // Left to itself the kernel tries for minutes against a silent server.
  asio::steady_timer timer(serial_.executor(), limit);
  auto r = co_await base::serialised(kernel->async_connect(ip::tcp::endpoint(serverIP, server.port()), useTuple) ||
                                     timer.async_wait(useTuple));
  Error err = r.index() == 1 ? base::timeout() : Error::FromCode(std::get<0>(std::get<0>(r)));
  if (err.failed()) {
    boost::system::error_code cec;
    (*raw)->socket.close(cec);
    kernel->close(cec);
    co_return err;
  }
  tcpconn_ = kernel;
  boost::system::error_code lec;
  local_ = asEndpoint(kernel->local_endpoint(lec));
  localPort_ = local_.port();
  (*raw)->local = unmapped(local_.address());
  auto remote = kernel->remote_endpoint(lec);
  if (lec) remote = ip::tcp::endpoint(serverIP, server.port());
  lockflow(flowKey(asEndpoint(remote))).conn = kernel;
  handles_.push_back(*raw);
  startCapture(*raw);
  startCleaner();
  if (auto err = setTTL(*kernel, 1); err.failed()) {
    closeOnStrand();
    co_return err;
  }
  co_await installRules(serverIP, server.port());
  startDrain(kernel, flowKey(asEndpoint(remote)));
  Result<std::shared_ptr<TCPConn>> done(shared_from_this());
  co_return done;
}

Task<Result<std::shared_ptr<TCPConn>>> TCPConn::listenOnStrand(net::Endpoint local) {
  const auto addr = unmapped(local.address());
  if (addr.is_unspecified()) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) co_return Error::FromErrno(errno);
    Error last;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
      socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      auto a = addressOf(RawProtocol::endpoint(i->ifa_addr, len, IPPROTO_TCP));
      auto raw = openRaw(serial_.executor(), a, true);
      if (!raw) {
        // Link-local IPv6 addresses need a zone to bind; they are passed over.
        last = raw.error();
        continue;
      }
      handles_.push_back(*raw);
    }
    ::freeifaddrs(list);
    if (handles_.empty())
      co_return last.failed() ? last : Error::New("faketcp: no local IP address to open a raw socket on");
  } else {
    auto raw = openRaw(serial_.executor(), withZone(local.address()), true);
    if (!raw) co_return raw.error();
    handles_.push_back(*raw);
  }

  boost::system::error_code ec;
  auto acceptor = openListener(serial_.executor(), local, ec);
  if (!ec) local_ = asEndpoint(acceptor.local_endpoint(ec));
  if (ec) {
    boost::system::error_code cec;
    for (auto& h : handles_) h->socket.close(cec);
    handles_.clear();
    co_return Error::FromCode(ec);
  }
  listener_.emplace(std::move(acceptor));
  localPort_ = local_.port();
  for (auto& h : handles_) startCapture(h);
  startCleaner();
  co_await installRules(std::nullopt, localPort_);
  tasks_.spawn(serial_.executor(), acceptLoop());
  Result<std::shared_ptr<TCPConn>> done(shared_from_this());
  co_return done;
}

Task<Result<std::shared_ptr<TCPConn>>> Dial(net::Endpoint server, base::Duration limit) {
  auto conn = std::make_shared<TCPConn>(co_await asio::this_coro::executor);
  auto r = co_await base::runOn(conn->serial_.executor(), conn->dialOnStrand(server, limit));
  co_return r;
}

Task<Result<std::shared_ptr<TCPConn>>> Listen(net::Endpoint local) {
  auto conn = std::make_shared<TCPConn>(co_await asio::this_coro::executor);
  auto r = co_await base::runOn(conn->serial_.executor(), conn->listenOnStrand(local));
  co_return r;
}

}  // namespace faketcp
