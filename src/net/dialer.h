// The TCP dialer: a connect time-out, an optional local address and a hook on
// every new socket.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/task.h"

namespace net {

class TCPConn;

struct Dialer {
  // Runs on each new socket after it is created (and bound to localAddr) and
  // before it connects; an error aborts that dial and is returned.
  using ControlFunc = std::function<base::Error(std::string_view network, std::string_view address, int fd)>;

  // Bounds the whole dial (base::timeout()); zero leaves it to the platform.
  base::Duration timeout{};
  // Source address; the port is chosen by the system.
  std::optional<boost::asio::ip::address> localAddr;
  ControlFunc control;

  // The dialer must outlive the returned task.
  base::Task<base::Result<std::shared_ptr<TCPConn>>> dial(const boost::asio::ip::tcp::endpoint& ep) const;
};

}  // namespace net
