// UDP ASSOCIATE: the association lives on its control connection's task.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "frontends/socks5/server.h"
#include "net/tcp_conn.h"

namespace socks5 {

// Runs one association until the control connection fails; returns that
// failure (end of stream when the application closes it). declared is
// DST.ADDR and DST.PORT of the request: where the application says its
// datagrams will come from, zero where it does not say.
base::Task<base::Error> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn, Address declared);

}  // namespace socks5
