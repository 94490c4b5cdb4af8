#include "base/context_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include <chrono>

namespace base {

namespace asio = boost::asio;

namespace {

// The key of a context that one thread runs.
class PinnedMark final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PinnedMark(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
};
asio::execution_context::id PinnedMark::id;

thread_local ContextPool* currentPool = nullptr;

}  // namespace

void markPinned(asio::io_context& ctx) {
  if (!asio::has_service<PinnedMark>(ctx)) asio::make_service<PinnedMark>(ctx);
}

bool isPinned(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && asio::has_service<PinnedMark>(io->context());
}

asio::any_io_executor serialOf(const asio::any_io_executor& ex) {
  if (isPinned(ex) || ex.target<Serial::Strand>()) return ex;
  return asio::make_strand(ex);
}

ContextPool::ContextPool(std::size_t n) {
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Hint: one thread runs it, so posts from that thread skip the queue lock.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    markPinned(*contexts_.back());
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([this, c = ctx.get()] {
      currentPool = this;
      c->run();
    });
  }
}

ContextPool::~ContextPool() {
  // Objects on one context may hold timers or sockets of another: every
  // context must be idle (or stopped) before any is destroyed.
  work_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& ctx : contexts_) {
    while (!ctx->stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
}

asio::any_io_executor ContextPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

ContextPool* ContextPool::current() { return currentPool; }

// serialOf gives either the pinned context itself or a strand.
Serial::Serial(const asio::any_io_executor& ex) : ex_(serialOf(ex)), pinned_(ex_.target<Strand>() == nullptr) {}

bool Serial::here() const {
  if (pinned_) return ex_.target<asio::io_context::executor_type>()->running_in_this_thread();
  return ex_.target<Strand>()->running_in_this_thread();
}

}  // namespace base
