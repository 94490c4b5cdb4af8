#include "dns/client.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/spawn_bound.h"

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
  const auto ex = co_await asio::this_coro::executor;
  auto found = flights_.find(q);
  auto f = found != flights_.end() ? found->second : startFlight(q, ex);
  if (!f->finished) {
    ++f->waiting;
    co_await f->done.async_wait(asio::as_tuple(asio::use_awaitable));
    --f->waiting;
  }
  if (!f->finished) {
    // This caller went before the answer came. The question is stopped
    // once no caller waits for it any more.
    if (f->waiting == 0) {
      endFlight(q, f);
      f->stop->emit(asio::cancellation_type::terminal);
    }
    co_return Error::FromCode(asio::error::operation_aborted);
  }
  // The first caller to hear the answer keeps it.
  if (endFlight(q, f) && f->result && f->result->cacheable && f->result->ttl > 0) store(q, *f->result, now_());
  co_return f->result;
}

Task<void> Cache::ask(std::shared_ptr<Querier> upstream, Question q, std::shared_ptr<Flight> f) {
  f->result = co_await upstream->query(std::move(q));
  f->finished = true;
  f->done.cancel();
}

std::shared_ptr<Cache::Flight> Cache::startFlight(const Question& q, asio::any_io_executor ex) {
  auto f = std::make_shared<Flight>(ex);
  flights_.emplace(q, f);
  // The question runs apart from the caller that asked it first, which may
  // go while others still wait for the answer; it holds what it needs.
  base::spawnBound(ex, ask(upstream_, q, f), f->stop, asio::detached);
  return f;
}

bool Cache::endFlight(const Question& q, const std::shared_ptr<Flight>& f) {
  auto it = flights_.find(q);
  if (it == flights_.end() || it->second != f) return false;
  flights_.erase(it);
  return true;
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
  const std::uint32_t ttl = r.addrs.empty() ? std::min(r.ttl, maxNegativeTTL) : r.ttl;
  entries_[q] = Entry{r, now + std::chrono::seconds(ttl)};
}

}  // namespace dns
