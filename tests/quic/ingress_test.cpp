// What strangers can send to a listener and to a connected client: short,
// truncated and random datagrams, over each carrier. Neither end may stop or
// lose its connection over them.
#include <mutex>
#include <random>

#include "packet_conn_wrapper.h"
#include "quic/errors.h"
#include "quic_initial.h"
#include "relay.h"

namespace quic::test {
namespace {

using base::Task;

// Accepts the dialled connection and carries a stream over it; what failed,
// or "" when both worked.
Task<std::string> acceptAndOpenStream(std::shared_ptr<net::PacketConn> serverPc,
                                      std::shared_ptr<net::PacketConn> clientPc, std::shared_ptr<Listener> l,
                                      std::shared_ptr<Connection> c) {
  // Callers dial before calling this, so accept yields that connection; the first error ends the
  // check with a prefixed message.
  auto s = co_await l->accept();
  if (!s) co_return "accept: " + s.error().text();
  // The handles are moved into a Pair, the form openAccepted takes, so it can reach both sockets
  // and both connections.
  Pair p{std::move(serverPc), std::move(clientPc), std::move(l), std::move(c), *s};
  auto sp = co_await openAccepted(p);
  // An empty string means both steps worked, which is what the tests compare against.
  co_return sp ? std::string() : "stream: " + sp.error().text();
}

// A protocol name plus an optional key; a null key runs the carrier without one.
struct Carrier {
  const char* protocol;
  const char* key;
};
// Each protocol is tried with and without a key, four cases in all.
const Carrier kCarriers[] = {
    {"udp", nullptr}, {"udp", "secret"}, {"wechat-video", nullptr}, {"wechat-video", "secret"}};

std::string describe(const Carrier& c) { return std::string(c.protocol) + (c.key ? " with key" : " without key"); }

// Returns at most the first n bytes, clamping n to the size, so cutting a short or empty capture
// gives a shorter datagram instead of reading out of range.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// A fixed seed gives the same bytes every run, so a failure repeats; callers pass different seeds
// so their buffers differ.
Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  // Each byte keeps the low eight bits of one 64-bit draw.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A long header's connection ids: the destination id's length is at 5.
std::pair<Bytes, Bytes> longHeaderIds(const Bytes& pkt) {
  // Fewer than 7 bytes cannot hold even the destination length byte plus the source length byte
  // after an empty destination id, so an empty pair comes back.
  if (pkt.size() < 7) return {};
  std::size_t dl = pkt[5];
  // The || reads pkt[6 + dl] only after the first test has shown it in range; with dl = 8 the
  // source length sits at 14 and the source id spans 15 to 15 + sl, all of which must fit.
  if (pkt.size() < 7 + dl || pkt.size() < 7 + dl + pkt[6 + dl]) return {};
  std::size_t sl = pkt[6 + dl];
  // The destination id starts at 6, just past its length byte; the source id starts one past its
  // own length byte.
  return {Bytes(pkt.begin() + 6, pkt.begin() + 6 + dl), Bytes(pkt.begin() + 7 + dl, pkt.begin() + 7 + dl + sl)};
}

// One kind of bad datagram, sent once to each end.
struct Garbage {
  const char* name;
  bool raw;  // sent as it stands, past the carrier
  // Made from the QUIC packets the receiving side's peer has sent.
  std::function<Bytes(const Relay::Seen&)> make;
};

// Cut points are byte counts into a captured packet, so a capture shorter than the cut yields the
// whole capture and an empty capture yields an empty datagram.
std::vector<Garbage> garbage() {
  // Wraps a fixed buffer as a maker that ignores what the relay saw; b is captured by value, so
  // the buffer lives as long as the maker.
  auto fixed = [](Bytes b) { return [b](const Relay::Seen&) { return b; }; };
  return {
      {"empty datagram", true, fixed({})},
      {"1 byte", true, fixed({0x40})},
      {"13 bytes", true, fixed(Bytes(13, 0xa1))},
      {"16 bytes", true, fixed(Bytes(16, 0xc3))},
      {"200 random bytes", true, fixed(randomBytes(200, 1))},
      {"one short-header byte", false, fixed({0x40})},
      {"one long-header byte", false, fixed({0xc0})},
      {"long header cut after the version", false, [](const Relay::Seen& s) { return prefix(s.firstLong, 5); }},
      {"long header cut inside the destination id", false, [](const Relay::Seen& s) { return prefix(s.firstLong, 9); }},
      {"long header cut before the source id", false,
       [](const Relay::Seen& s) { return prefix(s.firstLong, 6 + longHeaderIds(s.firstLong).first.size()); }},
      {"Initial cut after its header", false, [](const Relay::Seen& s) { return prefix(s.firstLong, 40); }},
      {"Initial cut to 1200 bytes", false, [](const Relay::Seen& s) { return prefix(s.firstLong, 1200); }},
      {"Initial replayed", false, [](const Relay::Seen& s) { return s.firstLong; }},
      {"short header cut after the destination id", false, [](const Relay::Seen& s) { return prefix(s.lastShort, 9); }},
      {"short header cut inside the payload", false, [](const Relay::Seen& s) { return prefix(s.lastShort, 24); }},
      {"short-header packet with a flipped byte", false,
       [](const Relay::Seen& s) {
         // A copy, so the relay's record stays as it was; only the lowest bit of the last byte
         // flips, and an empty capture is sent empty.
         auto b = s.lastShort;
         if (!b.empty()) b.back() ^= 1;
         return b;
       }},
      {"short-header packet replayed", false, [](const Relay::Seen& s) { return s.lastShort; }},
      {"random short-header packet for a known id", false,
       [](const Relay::Seen& s) {
         // Keeps the same 9 bytes as the entry cut after the destination id, then appends a fixed
         // 100-byte random tail.
         auto b = prefix(s.lastShort, 9);
         auto tail = randomBytes(100, 2);
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }},
      {"1200 random bytes", false, fixed(randomBytes(1200, 3))},
      {"random Initial of 1200 bytes", false,
       [](const Relay::Seen&) {
         // The 24 header bytes overwrite the start of the random buffer, so the datagram stays
         // 1200 bytes.
         auto b = randomBytes(1200, 4);
         Bytes head{0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1, 0};
         std::copy(head.begin(), head.end(), b.begin());
         return b;
       }},
      {"version negotiation for an unknown version", false,
       [](const Relay::Seen& s) {
         // Both ids are empty when the captured packet is shorter than its header says.
         auto [dcid, scid] = longHeaderIds(s.firstLong);
         // The two ids go in the opposite order from the captured packet.
         Bytes b{0xc0, 0, 0, 0, 0, static_cast<std::uint8_t>(scid.size())};
         b.insert(b.end(), scid.begin(), scid.end());
         b.push_back(static_cast<std::uint8_t>(dcid.size()));
         b.insert(b.end(), dcid.begin(), dcid.end());
         for (std::uint8_t v : {0x1a, 0x2a, 0x3a, 0x4a}) b.push_back(v);
         return b;
       }},
  };
}

// One byte there and back on a stream pair: both connections still carry
// data.
Task<std::string> ping(const StreamPair& sp, std::uint8_t n) {
  auto& [c, s] = sp;
  // A 30-second deadline on both reads turns a dead connection into a failed read instead of a
  // hang.
  auto deadline = base::Clock::now() + std::chrono::seconds(30);
  c->setReadDeadline(deadline);
  s->setReadDeadline(deadline);
  // The client writes and the server echoes what it read, so both directions are crossed.
  auto w = co_await c->write({&n, 1});
  if (w.err.failed()) co_return "client write: " + w.err.text();
  std::uint8_t got = 0;
  auto r = co_await s->read({&got, 1});
  // A wrong byte fails even without an error; the caller passes a new n each time, so a byte left
  // from an earlier ping does not match.
  if (r.err.failed() || got != n) co_return "server read: " + r.err.text();
  w = co_await s->write({&got, 1});
  if (w.err.failed()) co_return "server write: " + w.err.text();
  r = co_await c->read({&got, 1});
  if (r.err.failed() || got != n) co_return "client read: " + r.err.text();
  co_return "";
}

// Reports the first end with close info, client before server; an empty string means both are
// still open.
std::string closed(const Pair& p) {
  if (auto i = p.client->closeInfo()) return "client connection ended: " + detail::closeError(*i).text();
  if (auto i = p.server->closeInfo()) return "server connection ended: " + detail::closeError(*i).text();
  return "";
}

// Run after all injections, to show the connection still moves a large stream and datagrams.
Task<std::string> bulkAndDatagrams(Pair& p) {
  auto sp = co_await openAccepted(p, 9);
  if (!sp) co_return "open: " + sp.error().text();
  // 100000 bytes is many times the 16384-byte read buffer below, so the transfer spans many reads.
  Bytes data = randomBytes(100000, 5);
  auto w = co_await sp->first->write(data);
  if (w.err.failed()) co_return "bulk write: " + w.err.text();
  // Closing the sending side lets the read loop end on a failed read once every byte is in.
  sp->first->close();
  Bytes got, buf(16384);
  for (;;) {
    auto r = co_await sp->second->read(buf);
    // Bytes are appended before the error test, since a read may return data together with the
    // error that ends it.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) break;
  }
  if (got != data) co_return "bulk data differs";
  // Datagrams may be lost even on loopback: a few, of which one is read.
  Bytes msg(500, 0x5a);
  // Five copies go out and one is read, so the check passes if any of them arrives.
  for (int i = 0; i < 5; ++i) co_await p.server->sendMessage(msg);
  auto m = co_await p.client->receiveMessage();
  if (!m || *m != msg) co_return "datagram lost";
  co_return "";
}

// The client reaches the listener through a relay, so the relay sees every packet each way and can
// inject toward either end; each piece of garbage is then tried on both ends, with a ping and a
// close check after each.
Task<std::string> strangersCannotStopEitherEnd(Carrier carrier) {
  auto ex = co_await asio::this_coro::executor;
  auto server = CarrierSocket::open(ex, carrier.protocol, carrier.key);
  auto client = CarrierSocket::open(ex, carrier.protocol, carrier.key);
  // The relay forwards to the server socket's raw address, beneath the carrier.
  auto relay = std::make_shared<Relay>(ex, carrier.protocol, carrier.key, server.raw->localAddr());
  relay->start();
  auto l = listen(ex, server.conn, serverTLS(), testConfig());
  if (!l) co_return l.error().text();
  net::Endpoint to = relay->address();
  // Dialling the relay's address routes the whole connection through it.
  auto c = co_await dial(client.conn, to, kHost, clientTLS(), testConfig());
  if (!c) co_return "dial: " + c.error().text();
  auto s = co_await (*l)->accept();
  if (!s) co_return "accept: " + s.error().text();
  Pair p{server.conn, client.conn, *l, *c, *s};
  std::string failure;
  auto sp = co_await openAccepted(p);
  if (!sp) failure = "open: " + sp.error().text();
  std::uint8_t n = 0;
  // The test at the top stops the outer loop once the inner loop has recorded a failure.
  for (const auto& g : garbage()) {
    if (!failure.empty()) break;
    for (bool atClient : {false, true}) {
      // A maker gets what the receiving end's peer sent: for the client, the server's packets, and
      // the other way round.
      Bytes b = g.make(atClient ? relay->seenFromServer() : relay->seenFromClient());
      if (atClient) {
        co_await relay->toClient(b, g.raw);
      } else {
        co_await relay->toServer(b, g.raw);
      }
      std::string where = std::string(atClient ? "at the client: " : "at the listener: ") + g.name + ": ";
      // ++n gives each injection its own byte, 1 for the first; 21 entries on two ends use 42
      // values, so it never wraps.
      if (auto e = co_await ping(*sp, ++n); !e.empty()) failure = where + e;
      // A closed end is looked for only when the ping passed.
      if (failure.empty() && !closed(p).empty()) failure = where + closed(p);
      if (!failure.empty()) break;
    }
  }
  if (failure.empty()) {
    if (auto e = co_await bulkAndDatagrams(p); !e.empty()) failure = "afterwards: " + e;
  }
  // Only a run with no failure so far goes on to a second client.
  if (failure.empty()) {
    // The listener still takes new clients.
    auto other = CarrierSocket::open(ex, carrier.protocol, carrier.key);
    // This client dials the server socket directly, not through the relay.
    net::Endpoint direct = server.raw->localAddr();
    auto c2 = co_await dial(other.conn, direct, kHost, clientTLS(), testConfig());
    if (!c2) {
      failure = "a new client: " + c2.error().text();
    } else {
      auto s2 = co_await (*l)->accept();
      if (!s2) {
        failure = "accept a new client: " + s2.error().text();
      } else {
        Pair p2{server.conn, other.conn, *l, *c2, *s2};
        auto sp2 = co_await openAccepted(p2, 3);
        if (!sp2) failure = "a new client's stream: " + sp2.error().text();
        (*c2)->closeWithError(0, "");
      }
    }
    // The other socket is closed on both dial outcomes.
    other.conn->close();
  }
  p.close();
  relay->close();
  co_return failure;
}

// One loop runs the four carriers in turn; SCOPED_TRACE names the carrier in any failure.
TEST(Ingress, StrangersCannotStopAListenerOrAConnectedClient) {
  Loop loop;
  for (const auto& carrier : kCarriers) {
    SCOPED_TRACE(describe(carrier));
    EXPECT_EQ(loop.run(strangersCannotStopEitherEnd(carrier)), "");
  }
}

// During the handshake nothing a packet says is authenticated: a forged
// Version Negotiation that names only a version nobody speaks, sent from the
// server's address with the client's connection ids ahead of the server's
// answer, is dropped, and the handshake completes.
TEST(Ingress, ForgedPacketsDuringTheHandshakeDoNotEndIt) {
  Loop loop;
  auto err = loop.run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto server = CarrierSocket::open(ex, "udp", nullptr);
    auto client = CarrierSocket::open(ex, "udp", nullptr);
    auto relay = std::make_shared<Relay>(ex, "udp", nullptr, server.raw->localAddr());
    // Shared with the hook so the test can tell afterwards whether a packet was forged.
    auto forged = std::make_shared<std::atomic<bool>>(false);
    relay->start([forged](Relay& r, const Bytes& pkt) -> Task<void> {
      // Only the first packet with the long-header bit 0x80 set is answered, since exchange(true)
      // returns false exactly once.
      if (pkt.empty() || !(pkt[0] & 0x80) || forged->exchange(true)) co_return;
      auto [dcid, scid] = longHeaderIds(pkt);
      // The captured ids go in swapped order.
      Bytes vn{0x80, 0, 0, 0, 0, static_cast<std::uint8_t>(scid.size())};
      vn.insert(vn.end(), scid.begin(), scid.end());
      vn.push_back(static_cast<std::uint8_t>(dcid.size()));
      vn.insert(vn.end(), dcid.begin(), dcid.end());
      for (std::uint8_t v : {0x1a, 0x2a, 0x3a, 0x4a}) vn.push_back(v);
      co_await r.toClient(vn, false);
    });
    auto l = listen(ex, server.conn, serverTLS(), testConfig());
    if (!l) co_return l.error().text();
    net::Endpoint to = relay->address();
    auto c = co_await dial(client.conn, to, kHost, clientTLS(), testConfig());
    std::string result;
    if (!c) {
      result = "dial: " + c.error().text();
    } else if (!forged->load()) {
      result = "nothing was forged";
    } else {
      result = co_await acceptAndOpenStream(server.conn, client.conn, *l, *c);
      (*c)->closeWithError(0, "");
    }
    (*l)->close();
    server.conn->close();
    client.conn->close();
    relay->close();
    co_return result;
  }());
  EXPECT_EQ(err, "");
}

// Sends n real clients' first datagrams, each with new connection ids, from
// one socket, as a flood would.
Task<void> sendInitials(net::PacketConn& from, net::Endpoint to, int n) {
  testing_support::QUICInitialMaker maker("localhost", kAlpn);
  for (int i = 0; i < n; ++i) {
    auto pkt = maker.next();
    co_await from.writeTo(pkt, to);
  }
}

// The top four bits of the first byte all set: long header, fixed bit and the Retry type of QUIC
// version 1.
bool isRetry(const Bytes& pkt) { return !pkt.empty() && (pkt[0] & 0xf0) == 0xf0; }

// While the listener has as many handshakes in progress as the threshold,
// further Initials get a Retry and build nothing; a real client follows the
// Retry, comes back with the token and connects.
TEST(Ingress, BeyondTheThresholdInitialsGetARetry) {
  Loop loop;
  auto err = loop.run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = testConfig();
    // With more than two handshakes pending, further Initials get a Retry.
    cfg.retryAbovePendingHandshakes = 2;
    auto server = CarrierSocket::open(ex, "udp", nullptr);
    auto l = listen(ex, server.conn, serverTLS(), cfg);
    if (!l) co_return l.error().text();
    auto flood = udp(ex);
    // Ten Initials: two can start handshakes under the threshold, so eight Retries are expected.
    co_await sendInitials(*flood, server.raw->localAddr(), 10);
    int retries = 0;
    Bytes buf(2048);
    flood->setReadDeadline(base::Clock::now() + std::chrono::seconds(30));
    // Ends at eight Retries or when the 30-second deadline fails a read; any other answer is read
    // and skipped.
    while (retries < 8) {
      auto r = co_await flood->readFrom(buf);
      if (r.err.failed()) break;
      if (isRetry(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)))) ++retries;
    }
    std::string result;
    if (retries < 8) result = "Retry packets: " + std::to_string(retries) + " of 8";
    // The real client goes through a relay so the server's first long-header packet to it can be
    // checked.
    auto relay = std::make_shared<Relay>(ex, "udp", nullptr, server.raw->localAddr());
    relay->start();
    auto client = CarrierSocket::open(ex, "udp", nullptr);
    net::Endpoint to = relay->address();
    // The flood's handshakes still count as pending, so this client's first Initial is expected to
    // draw a Retry, which the check below confirms.
    auto c = co_await dial(client.conn, to, kHost, clientTLS(), testConfig());
    if (result.empty()) {
      if (!c) {
        result = "a real client: " + c.error().text();
      } else if (!isRetry(relay->seenFromServer().firstLong)) {
        result = "the real client was not asked to retry";
      } else {
        result = co_await acceptAndOpenStream(server.conn, client.conn, *l, *c);
      }
    }
    // Closed whether or not an earlier check failed.
    if (c) (*c)->closeWithError(0, "");
    (*l)->close();
    server.conn->close();
    client.conn->close();
    flood->close();
    relay->close();
    co_return result;
  }());
  EXPECT_EQ(err, "");
}

// The listener keeps no more handshakes than its cap: a client behind a full
// cap gets no answer, and once the stalled handshakes have run out of time
// the next client gets in.
TEST(Ingress, PendingHandshakesAreCapped) {
  using namespace std::chrono_literals;
  Loop loop;
  auto err = loop.run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = testConfig();
    // The three flooded Initials alone fill the cap.
    cfg.maxPendingHandshakes = 3;
    // Stalled handshakes end after 3 seconds without a reply.
    cfg.handshakeIdleTimeout = 3s;
    auto server = CarrierSocket::open(ex, "udp", nullptr);
    auto l = listen(ex, server.conn, serverTLS(), cfg);
    if (!l) co_return l.error().text();
    auto flood = udp(ex);
    co_await sendInitials(*flood, server.raw->localAddr(), 3);
    std::string result;
    net::Endpoint to = server.raw->localAddr();
    // Gives up well before the stalled handshakes do.
    auto quick = testConfig();
    // 1 second is less than the listener's 3, so this dial gives up while the cap is still full.
    quick.handshakeIdleTimeout = 1s;
    auto first = CarrierSocket::open(ex, "udp", nullptr);
    auto c = co_await dial(first.conn, to, kHost, clientTLS(), quick);
    if (c) {
      result = "a client got past a full cap";
      (*c)->closeWithError(0, "");
    }
    // The three stalled handshakes hear nothing and end; then there is room.
    auto second = CarrierSocket::open(ex, "udp", nullptr);
    auto longer = testConfig();
    // 20 seconds outlasts the listener's 3-second timeout, so this dial is still trying when room
    // opens.
    longer.handshakeIdleTimeout = 20s;
    auto c2 = co_await dial(second.conn, to, kHost, clientTLS(), longer);
    // A failure from the first check is kept over this one.
    if (result.empty() && !c2) result = "after the stalled handshakes ended: " + c2.error().text();
    if (c2) (*c2)->closeWithError(0, "");
    (*l)->close();
    server.conn->close();
    first.conn->close();
    second.conn->close();
    flood->close();
    co_return result;
  }());
  EXPECT_EQ(err, "");
}

// A socket that notes the peers the layer above vouches for.
class ProvedPeers final : public testing_support::PacketConnWrapper {
 public:
  explicit ProvedPeers(std::shared_ptr<net::PacketConn> inner) : PacketConnWrapper(std::move(inner)) {}

  // Appends on each call, so a peer vouched for twice appears twice, which the caller's equality
  // check catches.
  void peerProved(const net::Endpoint& peer) override {
    std::lock_guard lock(mu_);
    proved_.push_back(peer);
  }

  // Returns a copy taken under the lock.
  std::vector<net::Endpoint> proved() const {
    std::lock_guard lock(mu_);
    return proved_;
  }

 private:
  // mutable so the const proved() can lock it.
  mutable std::mutex mu_;
  std::vector<net::Endpoint> proved_;
};

// Formats as [address:port, address:port]; the separator goes in only once s is non-empty.
std::string listed(const std::vector<net::Endpoint>& eps) {
  std::string s;
  for (const auto& ep : eps) s += (s.empty() ? "" : ", ") + ep.address().to_string() + ":" + std::to_string(ep.port());
  return "[" + s + "]";
}

// A listener over a socket under the carrier of key: a stranger's Initials,
// which anyone can make, are answered but prove nothing; a client that
// completes its handshake is vouched for, once, through the carrier.
Task<std::string> onlyHandshakesProve(const char* key) {
  auto ex = co_await asio::this_coro::executor;
  auto raw = udp(ex);
  auto socket = std::make_shared<ProvedPeers>(raw);
  // The carrier sits on top of ProvedPeers, so vouching from the listener passes down through it
  // to the recorder.
  auto carrier = conns::wrapPacketConn("udp", socket, obfuscatorFor(key));
  if (!carrier) co_return carrier.error().text();
  auto l = listen(ex, *carrier, serverTLS(), testConfig());
  if (!l) co_return l.error().text();
  const net::Endpoint at = raw->localAddr();
  auto stranger = CarrierSocket::open(ex, "udp", key);
  auto client = CarrierSocket::open(ex, "udp", key);
  std::string result;
  // Three Initials from a stranger, sent through its own carrier.
  co_await sendInitials(*stranger.conn, at, 3);
  Bytes buf(2048);
  stranger.conn->setReadDeadline(base::Clock::now() + std::chrono::seconds(30));
  // Any datagram back within 30 seconds counts as an answer; its content is not checked.
  if (auto r = co_await stranger.conn->readFrom(buf); r.err.failed()) result = "the stranger got no answer";
  auto c = co_await dial(client.conn, at, kHost, clientTLS(), testConfig());
  if (result.empty() && !c) result = "dial: " + c.error().text();
  if (result.empty()) {
    // Carrying a stream adds no word of its own.
    result = co_await acceptAndOpenStream(*carrier, client.conn, *l, *c);
    // Exactly one entry, the client's raw address: the stranger must not appear, nor the client
    // twice.
    const std::vector<net::Endpoint> want{client.raw->localAddr()};
    if (result.empty() && socket->proved() != want) {
      result = "vouched for " + listed(socket->proved()) + ", not " + listed(want);
    }
  }
  if (c) (*c)->closeWithError(0, "");
  (*l)->close();
  (*carrier)->close();
  client.conn->close();
  stranger.conn->close();
  co_return result;
}

TEST(Ingress, OnlyAClientThatCompletedItsHandshakeIsVouchedFor) {
  Loop loop;
  // The cast gives the list a single element type, const char*, which nullptr and a string literal
  // would not share.
  for (const char* key : {static_cast<const char*>(nullptr), "secret"}) {
    SCOPED_TRACE(key ? "with a key" : "without a key");
    EXPECT_EQ(loop.run(onlyHandshakesProve(key)), "");
  }
}

}  // namespace
}  // namespace quic::test
