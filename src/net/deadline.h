// One direction's deadline of a socket wrapper. All members run on the
// owner's strand. An operation brackets itself with begin()/end() and binds
// slot() to its asynchronous call; when the deadline passes while it is
// pending the operation is cancelled and fired() tells why.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

#include "base/error.h"
#include "base/task.h"

namespace net {

class Deadline {
 public:
  explicit Deadline(boost::asio::any_io_executor strand) : timer_(strand) {}

  // Whether an operation started now would already be late.
  bool passed() const { return at_ != base::noDeadline && at_ <= base::Clock::now(); }

  // owner is the object holding this deadline: a timer that fires after
  // the owner is gone does nothing. Returns false when the deadline has
  // already passed: the operation must not start (call end() and report the
  // time-out).
  bool begin(std::weak_ptr<void> owner) {
    pending_ = true;
    fired_ = false;
    owner_ = std::move(owner);
    arm();
    return !fired_;
  }
  void end() {
    pending_ = false;
    ++gen_;
    timer_.cancel();
  }
  void set(base::TimePoint t) {
    at_ = t;
    ++gen_;
    timer_.cancel();
    if (pending_) arm();
  }
  void cancelNow() {
    if (pending_) signal_.emit(boost::asio::cancellation_type::terminal);
  }
  bool fired() const { return fired_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  void arm() {
    if (at_ == base::noDeadline) return;
    if (at_ <= base::Clock::now()) {
      fire();
      return;
    }
    timer_.expires_at(at_);
    timer_.async_wait([this, g = gen_, w = owner_](const boost::system::error_code& ec) {
      if (ec) return;
      auto alive = w.lock();
      if (!alive || g != gen_) return;
      fire();
    });
  }
  void fire() {
    fired_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal signal_;
  base::TimePoint at_ = base::noDeadline;
  std::weak_ptr<void> owner_;
  std::uint64_t gen_ = 0;
  bool pending_ = false;
  bool fired_ = false;
};

// Both directions' deadlines of one socket wrapper, and the one way they
// move: the setters of net::Conn and net::PacketConn may be called from any
// thread, so the move runs on the wrapper's serial (at once when the caller
// is already there), and the wrapper is kept alive until it has.
class Deadlines {
 public:
  explicit Deadlines(const boost::asio::any_io_executor& serial) : read(serial), write(serial), serial_(serial) {}

  // owner is the wrapper holding these deadlines.
  base::Error setBoth(std::shared_ptr<void> owner, base::TimePoint t) { return move(std::move(owner), t, true, true); }
  base::Error setRead(std::shared_ptr<void> owner, base::TimePoint t) { return move(std::move(owner), t, true, false); }
  base::Error setWrite(std::shared_ptr<void> owner, base::TimePoint t) {
    return move(std::move(owner), t, false, true);
  }

  Deadline read, write;

 private:
  base::Error move(std::shared_ptr<void> owner, base::TimePoint t, bool r, bool w) {
    boost::asio::dispatch(serial_, [this, owner = std::move(owner), t, r, w] {
      if (r) read.set(t);
      if (w) write.set(t);
    });
    return {};
  }

  boost::asio::any_io_executor serial_;
};

}  // namespace net
