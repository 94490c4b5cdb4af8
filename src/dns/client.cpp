#include "dns/client.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dns {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// Query IDs must not be guessable by someone who would forge answers.
std::uint16_t randomID() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = 0;
  return id;
}

}  // namespace

Client::Client(std::unique_ptr<Transport> t, base::Duration timeout) : transport_(std::move(t)), timeout_(timeout) {}

Task<Result<Response>> Client::query(Question q) {
  const std::uint16_t id = transport_->zeroID() ? 0 : randomID();
  auto msg = buildQuery(q, id);
  if (!msg) co_return msg.error();
  auto answer = co_await transport_->exchange(std::move(*msg), base::Clock::now() + timeout_);
  if (!answer) co_return answer.error();
  co_return parseResponse(*answer, q, id);
}

Cache::Cache(std::shared_ptr<Querier> upstream, std::size_t capacity, NowFunc now)
    : upstream_(std::move(upstream)), capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

Task<Result<Response>> Cache::query(Question q) {
  const auto now = now_();
  if (auto it = entries_.find(q); it != entries_.end()) {
    if (it->second.expires > now) {
      Response r = it->second.response;
      r.ttl = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count());
      co_return r;
    }
    entries_.erase(it);
  }
  if (auto it = flights_.find(q); it != flights_.end()) {
    auto f = it->second;
    co_await f->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return f->result;
  }
  auto f = std::make_shared<Flight>(co_await asio::this_coro::executor);
  flights_.emplace(q, f);
  f->result = co_await upstream_->query(q);
  flights_.erase(q);
  if (f->result && f->result->cacheable && f->result->ttl > 0) store(q, *f->result, now_());
  f->done.cancel();
  co_return f->result;
}

void Cache::store(const Question& q, const Response& r, base::TimePoint now) {
  if (entries_.size() >= capacity_ && !entries_.contains(q)) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
    if (entries_.size() >= capacity_) {
      // Still full: the answer closest to its end makes room.
      auto soonest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.expires < soonest->second.expires) soonest = it;
      }
      entries_.erase(soonest);
    }
  }
  entries_[q] = Entry{r, now + std::chrono::seconds(r.ttl)};
}

}  // namespace dns
