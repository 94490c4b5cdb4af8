// What a listener does when accepting fails for want of descriptors or
// memory: waits and tries again, as HTTP servers do, instead of giving up
// the listener and with it the process.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>

#include "base/error.h"
#include "base/task.h"

namespace net {

// Accept errors that say "not now" rather than "never": the process or the
// system is out of descriptors or buffer memory, or a client gave up before
// its connection was taken.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The wait before accepting again: 5 ms after the first temporary error,
// doubling with each further one up to 1 s; an accepted connection starts it
// over.
class AcceptBackoff {
 public:
  static constexpr base::Duration first = std::chrono::milliseconds(5);
  static constexpr base::Duration longest = std::chrono::seconds(1);

  // The wait for this temporary error.
  base::Duration next();
  void reset() { delay_ = base::Duration::zero(); }
  // Waits next() on the caller's executor.
  base::Task<void> wait();

 private:
  base::Duration delay_{};
};

// The accept loop of every TCP listener: hands each accepted socket to
// onConn, which must not wait; after a temporary error it waits (AcceptBackoff)
// and accepts again. Returns the first other error, which is also what a
// closed or cancelled listener ends it with; the listener is left as it is.
base::Task<base::Error> acceptLoop(boost::asio::ip::tcp::acceptor& listener,
                                   std::function<void(boost::asio::ip::tcp::socket)> onConn);

}  // namespace net
