// One socket operation under one direction's deadline: the read and write
// paths of every socket wrapper with deadlines (net::TCPConn, net::UDPConn,
// http::TLSConn) run through here, so a late or cancelled operation means
// the same everywhere.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/local_frames.h"
#include "base/task.h"
#include "net/deadline.h"
#include "net/errors.h"

namespace net {

struct TimedOutcome {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool late = false;  // the deadline passed before or while the operation ran

  // None on success; base::timeout() when the deadline cut the operation
  // short; errClosed() when the wrapper was closed meanwhile; otherwise the
  // code's own error, as fromCode reads it.
  template <class FromCode>
  base::Error error(bool closed, FromCode fromCode) const {
    if (!ec) return {};
    if (late) return base::timeout();
    if (closed) return errClosed();
    return fromCode(ec);
  }
  base::Error error(bool closed) const {
    return error(closed, [](const boost::system::error_code& c) { return base::Error::FromCode(c); });
  }
};

// Starts the operation with start(token) unless the deadline has passed
// already, and cancels it when the deadline passes while it runs. owner is
// the wrapper holding the deadline. Call on the wrapper's serial.
//
// start is a caller's lambda: the specialisation, frame included, belongs to
// the caller's file alone.
VELMORIC_LOCAL_FRAMES_BEGIN
template <class Start>
base::Task<TimedOutcome> runTimed(Deadline& d, std::weak_ptr<void> owner, Start start) {
  namespace asio = boost::asio;
  if (!d.begin(std::move(owner))) {
    d.end();
    co_return TimedOutcome{asio::error::operation_aborted, 0, true};
  }
  auto [ec, n] = co_await start(asio::bind_cancellation_slot(d.slot(), asio::as_tuple(asio::use_awaitable)));
  const bool late = d.fired() && ec == asio::error::operation_aborted;
  d.end();
  co_return TimedOutcome{ec, n, late};
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace net
