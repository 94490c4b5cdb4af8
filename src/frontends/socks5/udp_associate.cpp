#include "frontends/socks5/udp_associate.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <optional>
#include <vector>

#include "base/local_frames.h"
#include "frontends/listen.h"
#include "frontends/packet_sender.h"
#include "net/host_port.h"
#include "net/udp_conn.h"
#include "transport/resolve_preference.h"

namespace socks5 {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

inline constexpr std::size_t maxDatagram = 65535;

// The resources of one association, shared by its tasks.
struct Association {
  std::shared_ptr<Server> server;
  base::TaskGroup* tasks = nullptr;  // the server's, which stops them with its connections
  std::shared_ptr<net::UDPConn> relay;
  std::unique_ptr<frontends::PacketSender> toClient;  // both reply tasks answer through the relay socket
  std::shared_ptr<net::UDPConn> direct;               // only with an engine
  std::shared_ptr<core::UDPConn> session;
  std::shared_ptr<net::TCPConn> control;
  // Where the application's datagrams may come from: the address it named
  // in its request, else its address on the control connection; the port it
  // named, 0 when it left that to its first datagram.
  boost::asio::ip::address senderIP;
  std::uint16_t senderPort = 0;
  // Set once by the relay task, before it starts the direct reply task and
  // before it sets latched; read-only afterwards.
  std::optional<net::Endpoint> client;
  std::atomic<bool> latched{false};  // for the tunnel reply task, which runs from the start
  // The tunnel session's error, once sessionEnded says it has ended.
  Error sessionEnd;
  std::atomic<bool> sessionEnded{false};

  // The association cannot go on without its tunnel session: closing the
  // control connection tells the application, and ends the association with
  // the session's error.
  void endBySession(Error err) {
    sessionEnd = std::move(err);
    sessionEnded.store(true, std::memory_order_release);
    control->close();
  }
};

Task<void> sendReplyWith(net::Writer& conn, const Address& bound) {
  const auto reply = encodeReply(repSuccess, bound);
  co_await conn.write(reply);
}

Task<void> replyToClient(Association& a, const Address& from, std::span<const std::uint8_t> data) {
  const auto datagram = encodeDatagram(from, data);
  co_await a.toClient->writeTo(datagram, *a.client);
}

// Runs for the whole association, so a session that ends (its tunnel
// connection gone) ends the association even before the first datagram.
Task<void> tunnelReplies(std::shared_ptr<Association> a) {
  for (;;) {
    auto m = co_await a->session->ReadFrom();
    if (m.err.failed()) {
      // Stopped: nothing to end. (Closed at the association's end, it only
      // closes what is closed already.)
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) a->endBySession(std::move(m.err));
      co_return;
    }
    // Nothing the application sent has gone through the tunnel yet.
    if (!a->latched.load(std::memory_order_acquire)) continue;
    if (auto from = Address::fromHostPort(m.addr)) co_await replyToClient(*a, *from, m.payload);
  }
}

Task<void> directReplies(std::shared_ptr<Association> a) {
  std::vector<std::uint8_t> buf(maxDatagram);
  for (;;) {
    auto r = co_await a->direct->readFrom(buf);
    if (r.n > 0) {
      const Address from = Address::fromIP(r.from.address(), r.from.port());
      co_await replyToClient(*a, from, std::span<const std::uint8_t>(buf.data(), r.n));
    }
    if (r.err.failed()) co_return;
  }
}

Task<void> sendDirect(Association& a, const net::IPAddr& ip, std::uint16_t port, std::span<const std::uint8_t> data) {
  co_await a.direct->writeTo(data, net::Endpoint(net::withZone(ip.ip, ip.zone), port));
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Sends one datagram of the application where access control says; a
// refused one is dropped.
Task<void> forward(Association& a, const Datagram& d) {
  const Server& s = *a.server;
  auto host = net::requestHost(parseDatagramRequestAddress(d).host);
  if (!host) co_return;
  const RequestAddress ra = requestAddress(std::move(*host), d.dst.port);
  // Without rules there is no direct socket: everything through the tunnel.
  acl::Verdict v;
  if (a.direct) v = co_await s.Router.route(ra.host, ra.port, acl::Protocol::udp);
  if (v.refused()) co_return;
  if (v.action == acl::Action::proxy) {
    co_await a.session->WriteTo(d.data, ra.text);
  } else {
    co_await sendDirect(a, *v.addr, ra.port, d.data);
  }
}

// Relays the application's datagrams until the relay socket is closed.
Task<void> udpServer(std::shared_ptr<Association> a) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(maxDatagram);
  for (;;) {
    auto r = co_await a->relay->readFrom(buf);
    if (r.err.failed()) co_return;
    auto d = parseDatagram(std::span<const std::uint8_t>(buf.data(), r.n));
    if (!d || d->frag != 0) continue;
    if (!a->client) {
      // Only the application that asked for the association may claim it.
      if (unmapped(r.from.address()) != a->senderIP || (a->senderPort != 0 && r.from.port() != a->senderPort)) {
        continue;
      }
      a->client = r.from;
      a->latched.store(true, std::memory_order_release);
      // Its reads take no cancellation: closing the socket ends them.
      if (a->direct) a->tasks->spawn(ex, directReplies(a), [direct = a->direct] { direct->close(); });
    } else if (*a->client != r.from) {
      continue;
    }
    co_await forward(*a, *d);
  }
}

// Opens the relay socket, the direct socket and the tunnel session.
Task<Error> open(Association& a) {
  const Server& s = *a.server;
  auto ex = co_await asio::this_coro::executor;
  auto relay = frontends::listenUDP(ex, net::Endpoint(s.TCPAddr.address(), 0));
  if (!relay) co_return relay.error();
  a.relay = *relay;
  a.toClient = std::make_unique<frontends::PacketSender>(ex, a.relay);
  if (s.Router.hasRules()) {
    auto direct = co_await s.Transport->listenUDP();
    if (!direct) co_return direct.error();
    a.direct = *direct;
  }
  auto session = co_await s.VeClient->dialUDP();
  if (!session) co_return session.error();
  a.session = *session;
  co_return Error{};
}

// Answers the request, starts relaying and waits for the control
// connection to fail.
Task<Error> relay(std::shared_ptr<Association> a, net::TCPConn& conn) {
  auto ex = co_await asio::this_coro::executor;
  // The bound address is the one the application reached us on, so it is
  // usable even when we listen on the wildcard address.
  const Address bound = Address::fromIP(conn.localAddr().address(), a->relay->localAddr().port());
  co_await sendReplyWith(conn, bound);
  // What stop() runs is kept by the server's group: it holds the socket or
  // the session, not the association, which holds the server. Reads on
  // either take no cancellation: closing the one each waits on ends it.
  a->tasks->spawn(ex, udpServer(a), [relay = a->relay] { relay->close(); });
  a->tasks->spawn(ex, tunnelReplies(a), [session = a->session] { session->Close(); });

  // An idle association lasts as long as its control connection.
  if (a->server->TCPTimeout != base::Duration::zero()) conn.setDeadline(base::noDeadline);
  std::vector<std::uint8_t> discard(1024);
  for (;;) {
    auto r = co_await conn.read(discard);
    if (r.err.failed()) co_return a->sessionEnded.load(std::memory_order_acquire) ? a->sessionEnd : r.err;
  }
}

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn, Address declared) {
  const net::Endpoint client = conn->remoteAddr();
  s->Events.udpAssociate(client);
  auto a = std::make_shared<Association>();
  a->server = s;
  a->tasks = &s->connections_;
  a->control = conn;
  // The request may name the address and port the application will send
  // from (RFC 1928, section 7); what it gives is kept to, so that another
  // sender on the same host cannot claim the association first.
  a->senderIP = unmapped(client.address());
  if (auto ip = declared.ip(); ip && !unmapped(*ip).is_unspecified()) a->senderIP = unmapped(*ip);
  a->senderPort = declared.port;
  Error end = co_await open(*a);
  if (end.failed()) {
    co_await sendReply(*conn, repServerFailure);
  } else {
    end = co_await relay(a, *conn);
  }
  if (a->session) a->session->Close();
  if (a->direct) a->direct->close();
  if (a->relay) a->relay->close();
  s->Events.udpError(client, end);
  co_return end;
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace socks5
