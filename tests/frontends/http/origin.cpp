/*
 * Two loopback origins for the proxy tests. startOrigin binds an acceptor. acceptLoop spawns one
 * serveConn per connection, which runs an optional TLS handshake and hands the stream to session,
 * a Beast request/response loop that picks its answer from the request target. The shared Origin
 * counts accepted and closed connections. startScriptedOrigin instead runs everything on one
 * strand: each scriptedSession splits request heads by hand and writes the test's raw bytes, so an
 * answer can break HTTP framing. Its ScriptedState is shared by all of its connections, so a
 * request on any connection releases the held-back part another connection is waiting to write.
 * Every accepted socket is marked close-on-exec.
 */
#include "origin.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <vector>

#include "base/local_frames.h"
#include "base/task.h"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so every step below
// checks its error code and leaves its loop.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// One-shot digest, each byte written as two lowercase hex digits, high half first; a byte of 0x3c
// becomes "3c", so a SHA-256 gives 64 characters.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string echoHeaders(const bhttp::request<bhttp::string_body>& req) {
  std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
  for (const auto& f : req) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  return out;
}

// Closes the lowest layer, the TCP socket, so a TLS session ends without its own shutdown
// exchange.
template <class Stream>
base::Task<void> closeStream(Stream& s) {
  beast::get_lowest_layer(s).close();
  co_return;
}

// One connection: requests until it ends. Returns when it is closed.
template <class Stream>
base::Task<void> session(Stream& s, std::shared_ptr<Origin> origin, std::shared_ptr<const std::string> content) {
  // The buffer lives across requests, so bytes that arrive after one request are parsed as the
  // next one.
  beast::flat_buffer buf;
  for (int i = 0; i < 10000; ++i) {
    bhttp::request_parser<bhttp::string_body> p;
    // 256 MiB leaves room for the 5 MB POST bodies; a larger body ends the connection.
    p.body_limit(256 * 1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(s, buf, p, useTuple);
    if (ec) break;
    const auto& req = p.get();
    const std::string target(req.target());
    // The version 11 means HTTP/1.1.
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/plain");
    // The request decides whether to close: HTTP/1.0 without keep-alive, or Connection: close.
    bool close = !req.keep_alive();
    bool drop = false;
    bool brief = false;
    bool slow = false;
    bool framed = true;
    // For /file?close, framed is false, so neither Content-Length nor Connection: close is set
    // below; the body ends only when the connection closes.
    if (target == "/file" || target == "/file?chunked" || target == "/file?close") {
      res.body() = *content;
      if (target == "/file?chunked") res.chunked(true);
      if (target == "/file?close") {
        framed = false;
        close = true;
      }
    } else if (target == "/sha256") {
      res.body() = sha256Hex(req.body());
    } else if (target.rfind("/headers", 0) == 0) {
      res.body() = echoHeaders(req);
      // Connection names X-Hop, which makes X-Hop hop-by-hop. Together with Keep-Alive and
      // Proxy-Authenticate it must be dropped by the proxy, while X-Origin must get through.
      res.set(bhttp::field::connection, "X-Hop");
      res.set("X-Hop", "only for the proxy");
      res.set(bhttp::field::keep_alive, "timeout=5");
      res.set(bhttp::field::proxy_authenticate, "Basic realm=\"origin\"");
      res.set("X-Origin", "kept");
    } else if (target == "/drop") {
      res.body() = "dropped after this\n";
      drop = true;
    } else if (target == "/brief") {
      res.body() = helloBody;
      brief = true;
    } else if (target == "/slow") {
      res.body() = "slow answer\n";
      slow = true;
    } else if (target == "/hop-length") {
      res.body() = "hello";
      res.set(bhttp::field::connection, "Content-Length");
    } else {
      res.body() = helloBody;
    }
    // Chunked answers get no length; every other framed answer gets the body size, e.g. 22 for
    // helloBody.
    if (framed && !res.chunked()) res.content_length(res.body().size());
    // Connection: close is only written for framed answers, which keeps /file?close without any
    // framing field.
    if (close && framed) res.keep_alive(false);
    if (slow) {
      asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await late.async_wait(useTuple);
    }
    auto [wec, wn] = co_await bhttp::async_write(s, res, useTuple);
    // After the write the loop ends on a write error, on a requested close, or for /drop, which
    // closes without having announced it.
    if (wec || close || drop) break;
    // /brief announced keep-alive but closes after one second, whether or not more requests came.
    if (brief) {
      asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::seconds(1));
      co_await idle.async_wait(useTuple);
      break;
    }
  }
  // closed is counted only after the socket is closed, so tests that poll it know the close has
  // happened.
  co_await closeStream(s);
  ++origin->closed;
}

// A failed TLS handshake still counts as closed, although no session ran.
base::Task<void> serveConn(tcp::socket sock, std::shared_ptr<Origin> origin, std::shared_ptr<const std::string> content,
                           std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    co_await session(sock, origin, content);
    co_return;
  }
  // The socket moves into the TLS stream, which owns it from here on.
  asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, useTuple);
  if (ec) {
    ++origin->closed;
    co_return;
  }
  co_await session(s, origin, content);
}

// The loop holds the acceptor's shared pointer and ends at the first failed accept.
base::Task<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Origin> origin,
                            std::shared_ptr<const std::string> content, std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(useTuple);
    if (ec) co_return;
    // curl runs as a child of this process: an inherited socket would keep
    // the connection open after the origin closes it.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    // accepted is counted before the session starts, so tests can wait for it while the connection
    // is still open.
    ++origin->accepted;
    // Each connection runs on the acceptor's executor, detached; the session itself keeps the
    // Origin alive.
    asio::co_spawn(acc->get_executor(), serveConn(std::move(sock), origin, content, tls), asio::detached);
  }
}

// What a scripted origin's connections share, only ever touched on its
// strand.
struct ScriptedState {
  // The counters the test reads; shared with the caller of startScriptedOrigin.
  std::shared_ptr<ScriptedOrigin> origin;
  // Keyed by the path exactly as it appears in the request line, e.g. "/" or "/coded".
  std::map<std::string, ScriptedAnswer> answers;
  // The connections waiting to write their held-back part.
  std::vector<std::weak_ptr<asio::steady_timer>> holding;

  // Cancels every timer that still exists, which ends those connections' waits, and empties the
  // list, expired entries included.
  void requestCame() {
    for (auto& w : holding) {
      if (auto t = w.lock()) t->cancel();
    }
    holding.clear();
  }
};

// The path of the request head at the front of in, which it removes; none
// until a whole head is there, empty for a request line without one.
std::optional<std::string> takeRequestPath(std::string& in) {
  // Waits for a whole head. For "GET /own HTTP/1.1\r\nHost: x\r\n\r\nrest" it returns "/own" and
  // leaves "rest" in `in`; a body is never consumed here.
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string line = in.substr(0, in.find("\r\n"));
  in.erase(0, end + 4);
  const auto from = line.find(' ');
  // Without a first space, `to` stays npos; both cases return an empty path.
  const auto to = from == std::string::npos ? from : line.find(' ', from + 1);
  if (to == std::string::npos) return std::string();
  return line.substr(from + 1, to - from - 1);
}

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<void> scriptedSession(tcp::socket s, std::shared_ptr<ScriptedState> st) {
  // `in` holds bytes read but not yet split into heads.
  std::string in;
  std::array<char, 4096> buf;
  // Ends after 1000 requests or once 64 KiB pile up without a whole head; `i` only counts
  // requests, not reads.
  for (int i = 0; i < 1000 && in.size() < 65536;) {
    auto path = takeRequestPath(in);
    if (!path) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
      if (ec) break;
      in.append(buf.data(), n);
      continue;
    }
    ++i;
    // Any request releases every connection that is holding a part back.
    st->requestCame();
    auto it = st->answers.find(*path);
    // A path without an answer closes the connection without writing anything.
    if (it == st->answers.end()) break;
    const ScriptedAnswer& a = it->second;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(a.bytes), useTuple);
    if (wec) break;
    // Counts only the first part of an answer; the held-back part is not counted.
    ++st->origin->answered;
    if (!a.heldBack.empty()) {
      // The timer runs on the socket's executor, which is the strand, so cancelling it from
      // another session is serialised with this wait.
      auto timer = std::make_shared<asio::steady_timer>(s.get_executor(), std::chrono::seconds(30));
      st->holding.push_back(timer);
      using namespace asio::experimental::awaitable_operators;
      // A request on this very connection releases it too.
      co_await (timer->async_wait(useTuple) || s.async_read_some(asio::buffer(buf), useTuple));
      // This also releases every other connection that is still holding, and removes this
      // connection's own entry.
      st->requestCame();
      // The result of the write is not checked, since the connection closes right after it either
      // way.
      co_await asio::async_write(s, asio::buffer(a.heldBack), useTuple);
      break;
    }
    // With close false, the loop goes on to read the next request on the same connection.
    if (a.close) break;
  }
  // The error from close is ignored; closed is counted either way.
  boost::system::error_code ignored;
  s.close(ignored);
  ++st->origin->closed;
}

base::Task<void> scriptedAccept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<ScriptedState> st) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(useTuple);
    if (ec) co_return;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    ++st->origin->accepted;
    asio::co_spawn(acc->get_executor(), scriptedSession(std::move(sock), st), asio::detached);
  }
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace

std::shared_ptr<ScriptedOrigin> startScriptedOrigin(testing_support::IORunner& io,
                                                    std::map<std::string, ScriptedAnswer> answers) {
  // The acceptor, every accepted socket, the timers and the sessions all share this strand, so
  // ScriptedState is touched by one handler at a time even when the runner has several threads.
  auto strand = asio::make_strand(io.context());
  // Port 0 lets the system pick; the constructor throws if binding fails.
  auto acc = std::make_shared<tcp::acceptor>(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  auto st = std::make_shared<ScriptedState>();
  st->origin = std::make_shared<ScriptedOrigin>();
  st->origin->port = acc->local_endpoint().port();
  st->answers = std::move(answers);
  asio::co_spawn(strand, scriptedAccept(acc, st), asio::detached);
  return st->origin;
}

// Binds step by step with error codes, so an address that cannot be bound returns nullptr instead
// of throwing; reuse_address lets a fixed port such as 443 be bound again soon after an earlier
// test used it.
std::shared_ptr<Origin> startOrigin(testing_support::IORunner& io, std::string content,
                                    std::shared_ptr<asio::ssl::context> tls, const std::string& host,
                                    std::uint16_t port) {
  auto acc = std::make_shared<tcp::acceptor>(io.context());
  tcp::endpoint ep(asio::ip::make_address(host), port);
  boost::system::error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  auto origin = std::make_shared<Origin>();
  // The real port, read after binding; it is non-zero even when port 0 was asked for.
  origin->port = acc->local_endpoint().port();
  // The content is shared read-only by all connections instead of being copied per connection.
  asio::co_spawn(io.context(),
                 acceptLoop(acc, origin, std::make_shared<const std::string>(std::move(content)), std::move(tls)),
                 asio::detached);
  return origin;
}

// asio's overloads without an error code throw on a missing or bad PEM file.
std::shared_ptr<asio::ssl::context> serverTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certFile);
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
  return ctx;
}

}  // namespace http_test
