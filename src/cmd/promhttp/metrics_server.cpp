/*
 * Serves scrape requests over plain HTTP with Boost.Beast. listen resolves the address and binds
 * the acceptor into a shared Impl. serve runs the accept loop and spawns one session coroutine per
 * connection into the Impl's task group; each session reads requests, answers them through answer
 * and enforces its own deadlines. The Impl holds the render callback, the timeouts and the
 * sessions, and is shared by the server, the accept loop and close's posted handler, so it
 * outlives whichever of them ends first. close only stops accepting, while stop also ends the
 * sessions and waits for them.
 */
#include "cmd/promhttp/metrics_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/local_frames.h"
#include "base/task_group.h"
#include "net/accept_backoff.h"
#include "net/host_port.h"
#include "net/resolver.h"

namespace promhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::Result;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                         const MetricsServer::TextFunc& text) {
  auto target = req.target();
  // The query string is ignored for routing, so "/metrics?x=1" is served as "/metrics", while
  // "/?metrics" gets the 404.
  auto path = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  if (path == "/metrics") {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = text();
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  }
  // Content-Length is set from the full body before HEAD clears it, so a HEAD answer reports the
  // length a GET would send.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// A scrape connection gets `read` for its first request and for the rest of
// any request once its first bytes are in (and for sending the answer), and
// `idle` between requests on a kept-alive connection; then it is closed, so
// silent peers cannot hold the endpoint's descriptors. (Our own timer rather
// than the stream's: closing the socket fails the pending operation with a
// plain platform error.)
base::Task<void> session(tcp::socket socket, MetricsServer::TextFunc text, MetricsServer::Timeouts timeouts) {
  // Shared so the timer's handler holds its own reference: the socket it closes stays alive even
  // if that handler runs after the session frame is gone.
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  asio::steady_timer deadline(s->get_executor());
  auto allow = [&deadline, s](base::Duration d) {
    // Re-arming cancels the previous wait, whose handler then gets operation_aborted and leaves
    // the socket open; only a wait that runs out closes it.
    deadline.expires_after(d);
    deadline.async_wait([s](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) s->close(ignored);
    });
  };
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // Bytes left over from a pipelined request skip the wait for new data and go straight to
    // parsing under the read timeout.
    if (buf.size() == 0) {
      allow(first ? timeouts.read : timeouts.idle);
      auto [ec, n] = co_await s->async_read_some(buf.prepare(4096), useTuple);
      if (ec) break;
      buf.commit(n);
    }
    allow(timeouts.read);
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(*s, buf, req, useTuple);
    if (ec) break;
    auto res = answer(req, text);
    auto [wec, wn] = co_await http::async_write(*s, res, useTuple);
    // The response mirrors the request's keep-alive, so a request without keep-alive ends the
    // session after one answer.
    if (wec || !res.keep_alive()) break;
  }
  deadline.cancel();
  boost::system::error_code ignored;
  // Only the send side is shut down here; the socket itself closes when its last shared reference
  // is released.
  s->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct MetricsServer::Impl {
  // The acceptor lives on a strand, so the close that close() posts to its executor is serialized
  // with the accept loop.
  explicit Impl(asio::any_io_executor ex) : acceptor(asio::make_strand(ex)) {}
  tcp::acceptor acceptor;
  TextFunc text;
  Timeouts timeouts;
  base::TaskGroup sessions;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() = default;

Result<std::shared_ptr<MetricsServer>> MetricsServer::listen(asio::any_io_executor ex, std::string_view listen,
                                                             TextFunc text, Timeouts timeouts) {
  auto [host, port, err] = net::splitHostPort(listen);
  if (err.failed()) return err.wrap(fmt::format("listen tcp {}", listen));
  // With an empty host this IPv6 wildcard is used, and turning v6_only off below lets it accept
  // IPv4 clients as well.
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!host.empty()) {
    boost::system::error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      // A host name: its first address. This runs once at start-up, where a
      // blocking lookup holds up nothing else.
      tcp::resolver r(ex);
      auto res = r.resolve(host, "", ec);
      if (ec || res.empty()) return Error::Format("listen tcp {}: lookup {}: no such host", listen, host);
      ip = res.begin()->endpoint().address();
    }
  }
  auto im = std::make_unique<Impl>(ex);
  im->text = std::move(text);
  im->timeouts = timeouts;
  tcp::endpoint ep(ip, port);
  boost::system::error_code ec;
  auto& a = im->acceptor;
  a.open(ep.protocol(), ec);
  // Dual-stack is set only for the IPv6 wildcard; a specific address keeps its own family.
  if (!ec && ip.is_v6() && ip.is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // If any step fails, the Impl and its acceptor are dropped, and the error names the listen text.
  if (ec) return Error::FromCode(ec).wrap(fmt::format("listen tcp {}", listen));
  return std::make_shared<MetricsServer>(std::move(im));
}

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<Error> MetricsServer::serve() {
  // This copy holds the Impl for the whole loop, and the lambda below reaches it by reference.
  auto im = impl_;
  co_return co_await net::acceptLoop(im->acceptor, [&](tcp::socket sock) {
    auto ex = sock.get_executor();
    // Each session runs on the accepted socket's executor and is tracked so that stop() can end it
    // and wait for it.
    im->sessions.spawn(ex, session(std::move(sock), im->text, im->timeouts));
  });
}
VELMORIC_LOCAL_FRAMES_END

void MetricsServer::close() {
  // Returns before the acceptor is closed; the posted handler keeps its own reference to the Impl.
  asio::post(impl_->acceptor.get_executor(), [im = impl_] {
    boost::system::error_code ignored;
    im->acceptor.close(ignored);
  });
}

void MetricsServer::stop() {
  close();
  impl_->sessions.stop();
}

// Reads the bound endpoint, so a listen text with port 0 reports the port the system picked.
net::Endpoint MetricsServer::localAddr() const { return net::toEndpoint(impl_->acceptor.local_endpoint()); }

}  // namespace promhttp
