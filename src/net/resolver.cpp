#include "net/resolver.h"
#include "base/run_on.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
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

// A named coroutine rather than a capturing lambda: g++ 12 mis-destroys
// lambda captures of coroutines handed to co_spawn.
base::Task<base::Result<std::vector<IPAddr>>> lookupOnPool(std::string host) { co_return blockingLookup(host); }

}  // namespace

SystemResolver::SystemResolver(std::size_t threads) : pool_(threads) {}

SystemResolver::~SystemResolver() {
  pool_.stop();
  pool_.join();
}

base::Task<base::Result<std::vector<IPAddr>>> SystemResolver::lookupIPAddr(std::string host) {
  co_return co_await base::runOn(pool_.get_executor(), lookupOnPool(std::move(host)));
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
