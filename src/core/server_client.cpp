#include "core/server_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.h"
#include "base/serialised.h"
#include "core/data_plane.h"
#include "core/streams.h"
#include "net/host_port.h"

namespace core {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

constexpr std::size_t udpHoldBufferSize = 1024;
constexpr std::size_t udpForwardBufferSize = 65535;
// Messages a session holds while its destination is being resolved; as many
// as the QUIC layer queues for the whole connection. More are dropped, and so
// are those beyond the byte bounds (core/session_queue.h).
constexpr std::size_t udpSessionBacklog = 1024;

// What a dial or lookup that the connection's end cancelled reports.
Error errAbandoned() { return Error::FromCode(asio::error::operation_aborted); }

Task<void> respond(quic::Stream& stream, bool ok, std::uint32_t id, std::string message) {
  ServerResponse r{ok, id, std::move(message)};
  co_await writeRecord(stream, r);
}

// The reply source as the client reads it: dotted decimal for IPv4 (mapped
// ones too), the compressed form for IPv6, never a zone.
std::string sourceHost(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return boost::asio::ip::address_v6(v6.to_bytes()).to_string();
}

}  // namespace

ServerClient::ServerClient(asio::any_io_executor ex, bool v2, std::shared_ptr<quic::Connection> cs,
                           std::shared_ptr<const serverShared> shared, std::string auth)
    : ex_(ex),
      v2_(v2),
      cs_(std::move(cs)),
      shared_(std::move(shared)),
      transport_(*shared_->options.transport),
      auth_(std::move(auth)),
      clientAddr_(cs_->remoteAddr()),
      disableUDP_(shared_->options.disableUDP),
      Router(shared_->router),
      Events(shared_->options.events),
      ended_(ex_, 0),
      udpBacklog_(std::make_shared<UDPBacklogBudget>(udpConnectionQueueBytes)) {
  const TrafficMetrics& metrics = shared_->metrics;
  if (metrics.up && metrics.down && metrics.conns) {
    const auto label = authLabel(shared_->options.metricsLabelKey, auth_);
    upCounter_ = metrics.up->withLabelValues({label});
    downCounter_ = metrics.down->withLabelValues({label});
    connGauge_ = metrics.conns->withLabelValues({label});
  }
}

Task<Error> ServerClient::run() {
  auto self = shared_from_this();
  if (!disableUDP_) tasks_.spawn(ex_, receiveDatagrams());
  for (;;) {
    auto s = co_await cs_->acceptStream();
    if (!s) {
      // Closing the connection ends every stream, the datagrams and with them
      // the UDP sessions: those tasks end on their own. Dials and lookups
      // would run on to their limits for no one, and a relay that waits on
      // its destination alone for ever.
      cs_->closeWithError(closeCodeGeneric, "");
      endErr_ = s.error();
      ended_.close();
      co_await tasks_.join();
      co_return s.error();
    }
    if (connGauge_) connGauge_->Inc();
    tasks_.spawn(ex_, worker(std::move(*s)));
  }
}

Task<void> ServerClient::worker(std::shared_ptr<quic::Stream> stream) {
  auto self = shared_from_this();
  auto wrapped = std::make_shared<WrappedQUICStream>(std::move(stream));
  co_await handleStream(wrapped);
  wrapped->close();
  if (connGauge_) connGauge_->Dec();
}

Task<void> ServerClient::handleStream(std::shared_ptr<quic::Stream> stream) {
  auto req = co_await readClientRequest(*stream);
  if (!req) co_return;
  if (req->UDP) {
    if (disableUDP_) {
      co_await respond(*stream, false, 0, "UDP disabled");
      co_return;
    }
    co_await handleUDP(stream);
    co_return;
  }
  co_await handleTCP(stream, std::move(req->Host), req->Port);
}

Task<void> ServerClient::handleTCP(std::shared_ptr<quic::Stream> stream, std::string host, std::uint16_t port) {
  // The client is not trusted with the host's text either.
  auto admitted = net::requestHost(host);
  if (!admitted) {
    co_await respond(*stream, false, 0, admitted.error().text());
    Events.tcpError(clientAddr_, auth_, net::joinHostPort(host, port), admitted.error());
    co_return;
  }
  host = std::move(*admitted);
  const std::string reqAddr = net::joinHostPort(host, port);
  auto routed = co_await unlessEnded(Router.route(host, port, acl::Protocol::tcp));
  if (!routed) {
    Events.tcpError(clientAddr_, auth_, reqAddr, errAbandoned());
    co_return;
  }
  const acl::Verdict& v = *routed;
  if (v.refusal == acl::Refusal::unresolved) {
    co_await respond(*stream, false, 0, "host resolution failure");
    Events.tcpError(clientAddr_, auth_, reqAddr, v.err);
    co_return;
  }
  Events.tcpRequest(clientAddr_, auth_, reqAddr, v.action, v.arg);
  switch (v.refusal) {
    case acl::Refusal::none:
    case acl::Refusal::unresolved:
      break;
    case acl::Refusal::blocked:
      co_await respond(*stream, false, 0, v.err.text());
      co_return;
    case acl::Refusal::hijackUnresolved:
    case acl::Refusal::unspecified:
      co_await respond(*stream, false, 0, v.err.text());
      Events.tcpError(clientAddr_, auth_, reqAddr, v.err);
      co_return;
    case acl::Refusal::unknownAction:
      co_await respond(*stream, false, 0, "ACL error");
      co_return;
  }

  const transport::AddrEx target{v.host, v.addr, v.port};
  auto dialled = co_await unlessEnded(transport_.dialTCP(target));
  auto conn = dialled ? std::move(*dialled) : base::Result<std::shared_ptr<net::Conn>>(errAbandoned());
  if (!conn) {
    co_await respond(*stream, false, 0, conn.error().text());
    Events.tcpError(clientAddr_, auth_, reqAddr, conn.error());
    co_return;
  }
  ServerResponse ok{true, 0, ""};
  if ((co_await writeRecord(*stream, ok)).failed()) {
    (*conn)->close();
    co_return;
  }
  core::ByteCountFunc count;
  if (upCounter_ && downCounter_) {
    count = [up = upCounter_, down = downCounter_](std::int64_t n) {
      if (n > 0) {
        up->Add(static_cast<std::uint64_t>(n));
      } else {
        down->Add(static_cast<std::uint64_t>(-n));
      }
    };
  }
  // A destination that neither reads nor writes holds both directions on its
  // socket, where the connection's end would never reach them: the end cuts
  // the relay, and the destination is closed rather than kept for no one.
  auto copied = co_await unlessEnded(core::Pipe2Way(stream, *conn, std::move(count)));
  const Error err = copied ? std::move(*copied) : endErr_;
  Events.tcpError(clientAddr_, auth_, reqAddr, err);
  // A failed relay resets both the destination and the request stream, so
  // that neither end takes what arrived for the whole.
  core::endPair(**conn, *stream, err);
}

Task<void> ServerClient::handleUDP(std::shared_ptr<quic::Stream> stream) {
  auto opened = co_await unlessEnded(transport_.listenUDP());
  auto conn = opened ? std::move(*opened) : base::Result<std::shared_ptr<transport::PUDPConn>>(errAbandoned());
  if (!conn) {
    co_await respond(*stream, false, 0, "UDP initialization failed");
    Events.udpError(clientAddr_, auth_, 0, conn.error());
    co_return;
  }
  auto queue = std::make_shared<UDPSessionQueue>(ex_, udpSessionBacklog, udpSessionQueueBytes, udpBacklog_);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(udpSessionMutex_);
    id = nextUDPSessionID_++;
    udpSessionMap_[id] = UDPSession{*conn, queue};
  }
  ServerResponse ok{true, id, ""};
  if ((co_await writeRecord(*stream, ok)).failed()) {
    // The client never learned the id: nothing can use the session.
    removeSession(id);
    (*conn)->Close();
    co_return;
  }
  Events.udpRequest(clientAddr_, auth_, id);
  tasks_.spawn(ex_, forward(*conn, id, stream));
  // Its sends resolve names: the connection's end cuts them short.
  tasks_.spawn(ex_, unlessEnded(sendQueued(id, *conn, queue)));

  std::vector<std::uint8_t> buf(udpHoldBufferSize);
  Error err;
  for (;;) {
    auto r = co_await stream->read(buf);
    if (r.err.failed()) {
      err = r.err;
      break;
    }
  }
  Events.udpError(clientAddr_, auth_, id, err);
  removeSession(id);
  queue->close();
  (*conn)->Close();
}

Task<void> ServerClient::forward(std::shared_ptr<transport::PUDPConn> conn, std::uint32_t id,
                                 std::shared_ptr<quic::Stream> stream) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(udpForwardBufferSize);
  for (;;) {
    auto r = co_await conn->readFromUDP(buf);
    if (r.n > 0) {
      std::span<const std::uint8_t> data(buf.data(), r.n);
      std::string host = sourceHost(r.from.address());
      if (v2_) {
        UDPMessageV2 m{id, std::move(host), r.from.port(), Bytes(data.begin(), data.end())};
        if (auto b = encode(m)) co_await cs_->sendMessage(*b);
      } else {
        UDPMessage m{id, std::move(host), r.from.port(), 0, 0, 1, Bytes(data.begin(), data.end())};
        if (auto b = encode(m)) {
          auto err = co_await cs_->sendMessage(*b);
          if (auto max = err.valueOf(quic::ErrMessageToLarge)) {
            m.MsgID = static_cast<std::uint16_t>(processRandomSource().intn(65535) + 1);
            for (const auto& frag : fragUDPMessage(m, *max)) {
              if (auto fb = encode(frag)) co_await cs_->sendMessage(*fb);
            }
          }
        }
      }
      if (downCounter_) downCounter_->Add(r.n);
    }
    if (r.err.failed()) break;
  }
  stream->close();
}

Task<void> ServerClient::receiveDatagrams() {
  auto self = shared_from_this();
  for (;;) {
    auto payload = co_await cs_->receiveMessage();
    if (!payload) break;
    co_await handleMessage(std::move(*payload));
  }
}

Task<void> ServerClient::handleMessage(std::vector<std::uint8_t> payload) {
  std::optional<UDPMessage> msg;
  if (v2_) {
    auto m = parseUDPMessageV2(payload);
    if (!m) co_return;
    msg = UDPMessage{m->SessionID, std::move(m->Host), m->Port, 0, 0, 1, std::move(m->Data)};
  } else {
    auto m = parseUDPMessage(payload);
    if (!m) co_return;
    msg = std::move(*m);
  }
  auto whole = udpDefragger_.feed(std::move(*msg));
  if (!whole) co_return;
  auto host = net::requestHost(whole->Host);
  if (!host) co_return;
  whole->Host = std::move(*host);
  auto s = session(whole->SessionID);
  if (!s) co_return;
  s->queue->tryPush(std::move(*whole));  // a full backlog loses the message
}

Task<void> ServerClient::sendQueued(std::uint32_t id, std::shared_ptr<transport::PUDPConn> conn,
                                    std::shared_ptr<UDPSessionQueue> queue) {
  auto self = shared_from_this();
  while (auto m = co_await queue->pop()) {
    // What is left when the session has ended goes nowhere.
    if (!session(id)) break;
    co_await sendMessage(*conn, std::move(*m));
  }
}

Task<void> ServerClient::sendMessage(transport::PUDPConn& conn, UDPMessage msg) {
  const acl::Verdict v = co_await Router.route(msg.Host, msg.Port, acl::Protocol::udp);
  if (v.refused()) co_return;
  const transport::AddrEx target{v.host, v.addr, v.port};
  co_await conn.writeToUDP(msg.Data, target);
  if (upCounter_) upCounter_->Add(msg.Data.size());
}

template <class T>
Task<std::optional<T>> ServerClient::unlessEnded(Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto r = co_await base::serialised(std::move(op) || ended_.async_receive(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

Task<void> ServerClient::unlessEnded(Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  co_await base::serialised(std::move(op) || ended_.async_receive(asio::as_tuple(asio::use_awaitable)));
}

std::optional<ServerClient::UDPSession> ServerClient::session(std::uint32_t id) {
  std::lock_guard lock(udpSessionMutex_);
  auto it = udpSessionMap_.find(id);
  if (it == udpSessionMap_.end()) return std::nullopt;
  return it->second;
}

void ServerClient::removeSession(std::uint32_t id) {
  std::lock_guard lock(udpSessionMutex_);
  udpSessionMap_.erase(id);
}

}  // namespace core
