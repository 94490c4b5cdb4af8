// UDP ASSOCIATE: the association lives on its control connection's task.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "frontends/socks5/server.h"
#include "net/tcp_conn.h"

namespace socks5 {

// Runs one association until the control connection fails; returns that
// failure (end of stream when the application closes it).
base::Task<base::Error> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn);

}  // namespace socks5
