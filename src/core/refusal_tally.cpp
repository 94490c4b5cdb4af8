/*
 * Limits refusal reports under one mutex. refused either reports at once or holds the refusal and
 * arms a single timer. intervalOver flushes what is held, and close flushes it once and silences
 * both.
 */
#include "core/refusal_tally.h"

#include <boost/asio/steady_timer.hpp>

#include <utility>

namespace core {

namespace asio = boost::asio;

void RefusalTally::refused(const asio::any_io_executor& ex, const net::Endpoint& addr) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  const auto now = base::Clock::now();
  if (held_ == 0 && (!lastReport_ || now - *lastReport_ >= interval_)) {
    lastReport_ = now;
    lock.unlock();
    report_(addr, 1);
    return;
  }
  ++held_;
  lastHeld_ = addr;
  if (timerSet_) return;
  timerSet_ = true;
  // lastReport_ is always set here, because nothing is held before a first immediate report. For
  // example, with a 1 s interval: a refusal is reported at 0 s, refusals at 0.2 s and 0.5 s are
  // held, and at 1 s one report gives the 0.5 s address with count 2.
  auto timer = std::make_shared<asio::steady_timer>(ex, *lastReport_ + interval_);
  // The handler holds the timer and the tally, keeping both alive until it runs, and it flushes
  // whether the wait completed or was cancelled.
  timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code&) { self->intervalOver(); });
}

void RefusalTally::intervalOver() {
  std::unique_lock lock(mu_);
  timerSet_ = false;
  if (closed_ || held_ == 0) return;
  const std::uint64_t count = std::exchange(held_, 0);
  const net::Endpoint last = lastHeld_;
  lastReport_ = base::Clock::now();
  lock.unlock();
  // The report runs after the lock is dropped, so refusals arriving meanwhile do not wait on it.
  report_(last, count);
}

void RefusalTally::close() {
  std::unique_lock lock(mu_);
  if (std::exchange(closed_, true) || held_ == 0) return;
  const std::uint64_t count = std::exchange(held_, 0);
  const net::Endpoint last = lastHeld_;
  lock.unlock();
  report_(last, count);
}

}  // namespace core
