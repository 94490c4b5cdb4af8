// UDP ASSOCIATE: the association lives on its control connection's task.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "net/tcp_conn.h"
#include "socks5/server.h"

namespace socks5 {

// Runs one association until the control connection fails; returns that
// failure (end of stream when the application closes it).
base::Task<base::Error> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<net::TcpConn> conn);

}  // namespace socks5
