// The execution model. The process runs one io_context per core, each run by
// exactly one thread (a pinned context). A QUIC connection, its streams and
// every socket that feeds it live on one pinned context, so the bytes of a
// proxied connection stay on one thread: no strand, lock or wake-up between a
// socket and the stream it feeds. Work crosses contexts only where it is
// born (the listener handing a new connection its context, and its packets
// once per batch).
//
// Objects that serialise their own work hold a Serial executor: on a pinned
// context that is the context itself, anywhere else (an io_context run by
// several threads, as in some tests) a strand. Serial::here() tells whether
// the caller may touch the object's state directly, which on the hot path is
// the common case and costs no hop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace base {

class ContextPool {
 public:
  // n contexts (at least one), each run by a thread of its own from now on.
  explicit ContextPool(std::size_t n);
  // Lets the contexts finish the work they have (for a few seconds at
  // most), then stops them and joins their threads.
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The contexts in turn, for spreading new connections.
  boost::asio::any_io_executor next();

  // The pool whose thread calls, or null outside a pool's threads.
  static ContextPool* current();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// Marks ex's io_context as run by one thread only. ContextPool marks its
// own; a test that runs a context on one thread may mark it too.
void markPinned(boost::asio::io_context& ctx);
// Whether ex is a plain executor of a pinned context.
bool isPinned(const boost::asio::any_io_executor& ex);
// ex when it runs one handler at a time (a pinned context, a strand),
// otherwise a new strand on it.
boost::asio::any_io_executor serialOf(const boost::asio::any_io_executor& ex);

class Serial {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // serialOf(ex): ex itself when it is pinned or a strand, otherwise a new
  // strand on it.
  explicit Serial(const boost::asio::any_io_executor& ex);

  // Where the object's work runs: spawn, post and make timers on it.
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // Whether the calling code runs serialised with the object's work.
  bool here() const;
  // Whether the object lives on a pinned context. Only there may a caller
  // that is here() also wait inline for the object's state to change: it
  // resumes on its own executor, which on a pinned context's thread can only
  // be that context; on a strand it could resume outside the strand.
  bool pinned() const { return pinned_; }

 private:
  boost::asio::any_io_executor ex_;
  bool pinned_ = false;
};

}  // namespace base
