// Whether a socket wrapper (net::TCPConn, net::UDPConn, http::TLSConn) has
// been closed, and the one way it becomes so: once, on the wrapper's serial,
// where its reads and writes look at the flag to report errClosed() instead
// of the socket's own cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <memory>
#include <utility>

#include "base/error.h"

namespace net {

class Closing {
 public:
  // Call on the wrapper's serial.
  bool closed() const { return closed_; }

  // From any thread: unless closed already, marks the wrapper closed and runs
  // shut (which closes the socket) on the serial, at once when the caller is
  // already there. owner, the wrapper, is kept alive until then.
  template <class Shut>
  base::Error close(const boost::asio::any_io_executor& serial, std::shared_ptr<void> owner, Shut shut) {
    boost::asio::dispatch(serial, [this, owner = std::move(owner), shut = std::move(shut)]() mutable {
      if (closed_) return;
      closed_ = true;
      shut();
    });
    return {};
  }

 private:
  bool closed_ = false;
};

}  // namespace net
