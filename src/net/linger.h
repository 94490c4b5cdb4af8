// How a packet connection under a closing QUIC connection or listener is let
// go: it stays open a moment so the closing frames can still leave.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "net/stream.h"

namespace net {

// Long enough for the close frame to be written, short against a socket leak.
inline constexpr auto closeLinger = std::chrono::seconds(1);

// Closes pc after closeLinger, on ex.
void closeAfterLinger(const boost::asio::any_io_executor& ex, std::shared_ptr<PacketConn> pc);

}  // namespace net
