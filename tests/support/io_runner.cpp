#include "io_runner.h"

#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

IoRunner::IoRunner(int threads) : guard_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRunner::~IoRunner() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

std::pair<std::shared_ptr<net::TcpConn>, std::shared_ptr<net::TcpConn>> tcpPair(IoRunner& io) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acc(io.context(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket a(io.context()), b(io.context());
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {net::TcpConn::make(std::move(a)), net::TcpConn::make(std::move(b))};
}

}  // namespace testing_support
