#include "frontends/relay/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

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
  // The watcher closes a session while holding the write lock, so this lock
  // always comes before the tunnel client's own.
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<ConnEntry>> sessions;  // by sender address text

  std::shared_ptr<ConnEntry> find(const std::string& key) {
    std::shared_lock lock(mu);
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
};

// Tunnel to sender, until the session fails or is closed.
Task<void> readSession(std::shared_ptr<Table> t, std::shared_ptr<ConnEntry> e, net::Endpoint sender) {
  for (;;) {
    auto m = co_await e->VeConn->ReadFrom();
    if (m.err.failed()) co_return;
    e->extend(t->relay->Timeout);
    co_await t->replies->writeTo(m.payload, sender);
  }
}

// Ends the session once it has been quiet for the time-out.
Task<void> watchSession(std::shared_ptr<Table> t, std::shared_ptr<ConnEntry> e, std::string key, net::Endpoint sender) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (e->deadline() > base::Clock::now()) {
    timer.expires_at(e->deadline());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  {
    std::unique_lock lock(t->mu);
    e->VeConn->Close();
    t->sessions.erase(key);
  }
  t->relay->Events.error(sender, errSessionInactive());
}

}  // namespace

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
          // Its reads take no cancellation: closing the session ends them.
          sessions_.spawn(ex, readSession(t, entry, r.from), [entry] { entry->VeConn->Close(); });
          sessions_.spawn(ex, watchSession(t, entry, key, r.from));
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
