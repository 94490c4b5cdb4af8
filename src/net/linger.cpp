/*
 * Closes a packet connection closeLinger after the call. The waiting handler holds both the timer
 * and the connection alive until it fires.
 */
#include "net/linger.h"

#include <boost/asio/steady_timer.hpp>

namespace net {

void closeAfterLinger(const boost::asio::any_io_executor& ex, std::shared_ptr<PacketConn> pc) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, closeLinger);
  timer->async_wait([timer, pc = std::move(pc)](const boost::system::error_code&) { pc->close(); });
}

}  // namespace net
