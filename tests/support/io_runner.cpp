/*
 * Runs one io_context on several threads, kept busy by a work guard until destruction, and builds
 * connected loopback TCP pairs on it.
 */
#include "io_runner.h"

#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

IORunner::IORunner(int threads) : guard_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IORunner::~IORunner() {
  // Dropping the guard and stopping the context make each thread's run() return, so the joins
  // below cannot hang.
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

std::pair<std::shared_ptr<net::TCPConn>, std::shared_ptr<net::TCPConn>> tcpPair(IORunner& io) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acc(io.context(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket a(io.context()), b(io.context());
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {net::TCPConn::make(std::move(a)), net::TCPConn::make(std::move(b))};
}

}  // namespace testing_support
