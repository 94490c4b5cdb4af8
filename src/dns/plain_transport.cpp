// Plain DNS over UDP and TCP.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/framing.h"
#include "dns/message.h"
#include "dns/transport.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace dns {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

class TCPTransport final : public Transport {
 public:
  explicit TCPTransport(net::Endpoint server) : server_(server) {}

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    const auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) co_return base::timeout();
    auto conn = co_await net::dialTCP(net::toTCP(server_), left);
    if (!conn) co_return conn.error();
    auto c = *conn;
    c->setDeadline(deadline);
    auto msg = framed(query);
    Result<std::vector<std::uint8_t>> answer = base::Error();
    if (auto w = co_await c->write(msg); w.err.failed()) {
      answer = w.err;
    } else {
      answer = co_await readFramed(*c);
    }
    c->close();
    co_return answer;
  }

 private:
  net::Endpoint server_;
};

class UDPTransport final : public Transport {
 public:
  explicit UDPTransport(net::Endpoint server) : server_(server), tcp_(server) {}

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    auto ex = co_await asio::this_coro::executor;
    const auto any = server_.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any());
    auto sock = net::listenUDP(ex, net::Endpoint(any, 0));
    if (!sock) co_return sock.error();
    auto conn = *sock;
    conn->setDeadline(deadline);
    // The socket's reads take no cancellation, only its deadline: a caller
    // that goes (a client that disconnects) closes the socket instead, so
    // the exchange ends now rather than at the deadline. The round trip runs
    // with no cancellation of its own, so nothing it awaits takes the
    // caller's slot from this handler.
    auto slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) slot.assign([conn](asio::cancellation_type) { conn->close(); });
    auto answer = co_await asio::co_spawn(ex, roundTrip(*conn, query),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    conn->close();
    if (answer && truncated(*answer)) co_return co_await tcp_.exchange(std::move(query), deadline);
    co_return answer;
  }

 private:
  Task<Result<std::vector<std::uint8_t>>> roundTrip(net::UDPConn& conn, const std::vector<std::uint8_t>& query) {
    if (auto w = co_await conn.writeTo(query, server_); w.err.failed()) co_return w.err;
    std::vector<std::uint8_t> buf(maxMessageSize);
    // Until the deadline, the answer is the first datagram from the server
    // that answers this query. Anything else (another sender, a late answer
    // to an earlier query, a forgery with a guessed port) is passed over, so
    // one stray datagram cannot end the lookup.
    for (;;) {
      auto r = co_await conn.readFrom(buf);
      if (r.err.failed()) co_return r.err;
      std::span<const std::uint8_t> got(buf.data(), r.n);
      if (r.from != server_ || !answersQuery(got, query)) continue;
      buf.resize(r.n);
      co_return buf;
    }
  }

  net::Endpoint server_;
  TCPTransport tcp_;
};

}  // namespace

std::unique_ptr<Transport> newUDPTransport(net::Endpoint server) { return std::make_unique<UDPTransport>(server); }
std::unique_ptr<Transport> newTCPTransport(net::Endpoint server) { return std::make_unique<TCPTransport>(server); }

}  // namespace dns
