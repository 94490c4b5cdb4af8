// A web server on 127.0.0.1 for the tests of HTTP clients: it answers each
// request with bytes the test chooses and keeps every request it read.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace testing_support {

class FakeHTTPServer {
 public:
  struct Request {
    std::string method, target, contentType, host, authorization, body;
  };
  // The bytes sent back, as they are, before the connection closes; empty
  // holds the connection unanswered until the client gives up.
  using Answer = std::function<std::string(const Request&)>;

  // With tls set the server speaks HTTPS with that context. Connections are
  // served one at a time, in the order they come.
  FakeHTTPServer(boost::asio::io_context& io, Answer answer, boost::asio::ssl::context* tls = nullptr)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)), tls_(tls) {
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
  }
  ~FakeHTTPServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
  }
  std::vector<Request> seen;
  std::optional<Request> last() const {
    if (seen.empty()) return std::nullopt;
    return seen.back();
  }

  // Answers: the same bytes for every request, or by request target (a target
  // without an entry is held unanswered).
  static Answer always(std::string reply) {
    return [reply = std::move(reply)](const Request&) { return reply; };
  }
  static Answer byTarget(std::map<std::string, std::string> replies) {
    return [replies = std::move(replies)](const Request& r) {
      auto it = replies.find(r.target);
      return it == replies.end() ? std::string() : it->second;
    };
  }

 private:
  static constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  base::Task<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(useTuple);
      if (ec) co_return;
      if (tls_) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(std::move(sock), *tls_);
        auto [hec] = co_await s.async_handshake(boost::asio::ssl::stream_base::server, useTuple);
        if (!hec) co_await answer(s);
      } else {
        co_await answer(sock);
      }
    }
  }

  template <class S>
  base::Task<void> answer(S& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, useTuple);
    if (ec) co_return;
    seen.push_back(Request{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[http::field::content_type]), std::string(req[http::field::host]),
                           std::string(req[http::field::authorization]), req.body()});
    std::string reply = answer_(seen.back());
    if (reply.empty()) {
      std::array<char, 1> b;
      co_await s.async_read_some(boost::asio::buffer(b), useTuple);
      co_return;
    }
    co_await boost::asio::async_write(s, boost::asio::buffer(reply), useTuple);
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Answer answer_;
  boost::asio::ssl::context* tls_;
};

}  // namespace testing_support
