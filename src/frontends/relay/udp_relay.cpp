#include "frontends/relay/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/local_frames.h"
#include "base/serialised.h"
#include "frontends/listen.h"
#include "frontends/packet_sender.h"
#include "net/udp_conn.h"

namespace relay {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::sessionInactive, "inactivity timeout"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

namespace {

// The state of one listenAndServe call, shared with its sessions' tasks.
struct Table {
  std::shared_ptr<UDPRelay> relay;
  std::shared_ptr<net::UDPConn> socket;
  std::unique_ptr<frontends::PacketSender> replies;  // every session answers through the one socket
  // A session is closed while this is held for writing, so this lock always
  // comes before the tunnel client's own.
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<ConnEntry>> sessions;  // by sender address text

  std::shared_ptr<ConnEntry> find(const std::string& key) {
    std::shared_lock lock(mu);
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }

  // Whoever takes a session out of the table closes it and reports its end,
  // so each end is reported once; false when it has gone already.
  bool remove(const std::string& key, const std::shared_ptr<ConnEntry>& e) {
    std::unique_lock lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end() || it->second != e) return false;
    e->VeConn->Close();
    sessions.erase(it);
    return true;
  }
};

// What the two tasks of one session share.
struct SenderSession {
  SenderSession(asio::any_io_executor ex, std::shared_ptr<ConnEntry> e, std::string k, net::Endpoint s)
      : entry(std::move(e)), key(std::move(k)), sender(s), tunnelEnded(std::move(ex), 1) {}

  const std::shared_ptr<ConnEntry> entry;
  const std::string key;
  const net::Endpoint sender;
  // Wakes the watcher once the reader has ended the session.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tunnelEnded;
};

// Tunnel to sender. When the tunnel ends the session (its connection has
// gone) the sender's entry goes at once, so the sender's next datagram opens
// a session on the tunnel's next connection instead of feeding a dead one for
// as long as it keeps sending.
Task<void> readSession(std::shared_ptr<Table> t, std::shared_ptr<SenderSession> s) {
  for (;;) {
    auto m = co_await s->entry->VeConn->ReadFrom();
    if (m.err.failed()) {
      // Stopped: the relay closed it and there is nothing to report.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      if (t->remove(s->key, s->entry)) t->relay->Events.error(s->sender, m.err);
      s->tunnelEnded.try_send(boost::system::error_code{});
      co_return;
    }
    s->entry->extend(t->relay->Timeout);
    co_await t->replies->writeTo(m.payload, s->sender);
  }
}

// Ends the session once it has been quiet for the time-out, unless the
// reader has ended it first.
Task<void> watchSession(std::shared_ptr<Table> t, std::shared_ptr<SenderSession> s) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto& e = s->entry;
  while (e->deadline() > base::Clock::now()) {
    timer.expires_at(e->deadline());
    auto woken = co_await base::serialised(timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                           s->tunnelEnded.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return;
  }
  if (t->remove(s->key, e)) t->relay->Events.error(s->sender, errSessionInactive());
}

// Starts the reader and the watcher of a new session.
void startSession(base::TaskGroup& group, const asio::any_io_executor& ex, const std::shared_ptr<Table>& t,
                  const std::shared_ptr<ConnEntry>& entry, std::string key, const net::Endpoint& sender) {
  auto s = std::make_shared<SenderSession>(ex, entry, std::move(key), sender);
  // Its reads take no cancellation: closing the session ends them.
  group.spawn(ex, readSession(t, s), [entry] { entry->VeConn->Close(); });
  group.spawn(ex, watchSession(t, s));
}

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> UDPRelay::listenAndServe() {
  auto ex = co_await asio::this_coro::executor;
  auto socket = frontends::listenUDP(ex, ListenAddr);
  if (!socket) co_return socket.error();
  auto t = std::make_shared<Table>();
  t->relay = shared_from_this();
  t->socket = *socket;
  t->replies = std::make_unique<frontends::PacketSender>(ex, t->socket);
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await t->socket->readFrom(buf);
    if (r.n > 0) {
      std::span<const std::uint8_t> payload(buf.data(), r.n);
      std::string key = net::toString(r.from);
      if (auto e = t->find(key)) {
        e->extend(Timeout);
        co_await e->VeConn->WriteTo(payload, Remote);
      } else {
        Events.conn(r.from);
        auto conn = co_await VeClient->dialUDP();
        if (!conn) {
          Events.error(r.from, conn.error());
        } else {
          auto entry = std::make_shared<ConnEntry>();
          entry->VeConn = *conn;
          entry->extend(Timeout);
          {
            std::unique_lock lock(t->mu);
            t->sessions.emplace(key, entry);
          }
          startSession(sessions_, ex, t, entry, key, r.from);
          co_await entry->VeConn->WriteTo(payload, Remote);
        }
      }
    }
    if (r.err.failed()) {
      t->socket->close();
      co_return r.err;
    }
  }
}
VELMORIC_LOCAL_FRAMES_END

Task<Result<std::shared_ptr<UDPRelay>>> NewUDPRelay(Options options) {
  auto addr = co_await frontends::resolveListenAddr(std::move(options.listenAddr));
  if (!addr) co_return addr.error();
  auto r = std::make_shared<UDPRelay>();
  r->VeClient = std::move(options.client);
  r->ListenAddr = *addr;
  r->Remote = std::move(options.remote);
  r->Timeout = options.timeout == base::Duration::zero() ? defaultUDPTimeout : options.timeout;
  r->Events = std::move(options.events);
  co_return r;
}

}  // namespace relay
