#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace net {

namespace asio = boost::asio;

namespace {

base::Result<std::vector<IPAddr>> blockingLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Error::Format("lookup {}: {}", host, why);
  }
  std::vector<IPAddr> out;
  for (auto* p = res; p; p = p->ai_next) {
    IPAddr a;
    if (p->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a.ip = asio::ip::address_v4(b);
    } else if (p->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.ip = asio::ip::address_v6(b, sin6->sin6_scope_id);
      a.zone = zoneOf(a.ip);
    } else {
      continue;
    }
    bool dup = false;
    for (const auto& o : out) dup = dup || o.ip == a.ip;
    if (!dup) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Error::Format("lookup {}: no such host", host);
  return out;
}

using LookupResult = base::Result<std::vector<IPAddr>>;

// getaddrinfo cannot be interrupted, but its caller can stop waiting for it.
// Whoever comes first completes the caller: the pool thread with the answer,
// or a cancellation (a deadline, or an owner that has gone) with an error;
// the other finds nothing left to do, so a pool thread that finishes late
// drops its answer and touches nothing of the caller's, and one that takes
// the lookup after its caller went does not run it.
class PendingLookup : public std::enable_shared_from_this<PendingLookup> {
 public:
  template <class Handler>
  void start(Handler handler, asio::thread_pool& pool, std::string host) {
    slot_ = asio::get_associated_cancellation_slot(handler);
    // The caller's context keeps running while the lookup is out on the pool.
    work_ = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    handler_.emplace(std::move(handler));
    auto self = shared_from_this();
    if (slot_.is_connected()) {
      slot_.assign([self, host](asio::cancellation_type) {
        self->finish(std::make_unique<LookupResult>(
            base::Error::FromCode(asio::error::operation_aborted).wrap("lookup " + host)));
      });
    }
    asio::post(pool, [self, host = std::move(host)] {
      // A caller that went while the lookup waited for a thread has its
      // answer already: asking the system would only hold the thread up for
      // the lookups queued behind.
      if (!self->waiting()) return;
      self->finish(std::make_unique<LookupResult>(blockingLookup(host)));
    });
  }

 private:
  bool waiting() {
    std::lock_guard lock(mu_);
    return handler_.has_value();
  }

  // The result travels behind a pointer: moved by value through the
  // handler, GCC 12 takes an error result's empty address list for an
  // uninitialised one (-Wmaybe-uninitialized).
  void finish(std::unique_ptr<LookupResult> result) {
    std::unique_lock lock(mu_);
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    auto ex = std::move(work_);
    lock.unlock();
    // On the caller's executor, where its cancellation slot may be touched.
    asio::post(ex, [self = shared_from_this(), handler = std::move(handler), result = std::move(result)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      std::move(handler)(std::move(result));
    });
  }

  std::mutex mu_;
  std::optional<asio::any_completion_handler<void(std::unique_ptr<LookupResult>)>> handler_;
  asio::any_io_executor work_;
  asio::cancellation_slot slot_;
};

template <class Token>
auto asyncLookup(asio::thread_pool& pool, std::string host, Token&& token) {
  return asio::async_initiate<Token, void(std::unique_ptr<LookupResult>)>(
      [&pool](auto handler, std::string host) {
        std::make_shared<PendingLookup>()->start(std::move(handler), pool, std::move(host));
      },
      token, std::move(host));
}

}  // namespace

SystemResolver::SystemResolver(std::size_t threads) : pool_(threads) {}

SystemResolver::~SystemResolver() {
  pool_.stop();
  pool_.join();
}

base::Task<base::Result<std::vector<IPAddr>>> SystemResolver::lookupIPAddr(std::string host) {
  auto result = co_await asyncLookup(pool_, std::move(host), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace net

namespace {
std::atomic<std::shared_ptr<net::Resolver>>& resolverSlot() {
  static std::atomic<std::shared_ptr<net::Resolver>> slot{std::make_shared<net::SystemResolver>()};
  return slot;
}
}  // namespace

std::shared_ptr<net::Resolver> processResolver() { return resolverSlot().load(); }

void setProcessResolver(std::shared_ptr<net::Resolver> r) { resolverSlot().store(std::move(r)); }
