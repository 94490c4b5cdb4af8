#include "frontends/http/proxy.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <string_view>
#include <vector>

#include "core/data_plane.h"
#include "frontends/http/conn_stream.h"
#include "frontends/http/response_head.h"
#include "net/tcp_conn.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using base::Error;
using base::Task;
using bhttp::field;
using bhttp::status;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Bodies cross the proxy in pieces of at most this size, never whole.
constexpr std::size_t bodyChunk = 64 * 1024;
constexpr std::uint32_t maxResponseHeaderBytes = 1 << 20;
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t maxLingerBytes = 256 * 1024;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Fields that belong to one connection and must not travel on: those that
// the Connection field names and the fixed hop-by-hop set. Content-Length
// belongs to the message whatever Connection names; Transfer-Encoding goes
// with the fixed set, and frameAsParsed or frameResponse sets the framing
// the body leaves by.
void removeHopByHop(bhttp::fields& f) {
  std::vector<std::string> named;
  auto [from, to] = f.equal_range(field::connection);
  for (auto it = from; it != to; ++it) {
    for (auto token : bhttp::token_list(it->value())) {
      if (!beast::iequals(token, "content-length")) named.emplace_back(token);
    }
  }
  for (const auto& name : named) f.erase(name);
  for (field hop : {field::connection, field::proxy_connection, field::keep_alive, field::proxy_authenticate,
                    field::proxy_authorization, field::te, field::trailer, field::transfer_encoding, field::upgrade}) {
    f.erase(hop);
  }
}

// Frames the message as its parser read the body, which is what the body
// is passed on by: its length, or chunks for a body of unknown length when
// chunked is set (the receiver takes them). A message framed otherwise
// would end elsewhere for the next hop than it did here, and the rest of
// its body would be read there as the next message.
template <bool isRequest>
void frameAsParsed(bhttp::parser<isRequest, bhttp::buffer_body>& p, bool chunked) {
  auto& m = p.get();
  if (auto length = p.content_length()) {
    m.content_length(*length);
  } else if (!p.is_done() && chunked) {
    m.chunked(true);
  }
}

// Frames a response for the application: by its length, else by chunks
// (chunked set) or by the close, with the transfer codings the application
// must undo. Chunked framing is not added to codings that hold chunked
// already: no coding is applied twice.
void frameResponse(bhttp::response<bhttp::buffer_body>& res, bool hasBody, boost::optional<std::uint64_t> length,
                   const std::vector<std::string>& codings, bool chunked) {
  if (length) {
    res.content_length(*length);
    return;
  }
  if (!hasBody) return;
  if (!codings.empty()) {
    std::string list;
    for (const auto& c : codings) list += (list.empty() ? "" : ", ") + c;
    res.set(field::transfer_encoding, list);
  }
  if (chunked) res.chunked(true);
}

bool holdsChunked(const std::vector<std::string>& codings) {
  return std::any_of(codings.begin(), codings.end(), [](const std::string& c) { return beast::iequals(c, "chunked"); });
}

// Reads until buf holds a whole response head and returns its length. A
// destination that ends before sending anything gives end_of_stream, one
// that ends within the head partial_message, as the parser would.
Task<IOOutcome> readHeadBytes(ConnStream& in, beast::flat_buffer& buf) {
  for (std::size_t searched = 0;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    have = have.substr(0, maxResponseHeaderBytes);
    if (auto end = responseHeadEnd(have, searched)) co_return IOOutcome{{}, *end};
    if (have.size() >= maxResponseHeaderBytes) co_return IOOutcome{bhttp::error::header_limit, 0};
    searched = have.size();
    auto [ec, n] = co_await in.async_read_some(buf.prepare(bodyChunk), useTuple);
    buf.commit(n);
    if (ec == asio::error::eof) ec = buf.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return IOOutcome{ec, 0};
  }
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool authorized(const ProxyHandler& h, const bhttp::fields& f) {
  if (!h.AuthFunc) return true;
  std::string_view v = sv(f[field::proxy_authorization]);
  constexpr std::string_view scheme = "Basic ";
  if (v.size() < scheme.size() || !beast::iequals(v.substr(0, scheme.size()), scheme)) return false;
  auto creds = decodeBase64(v.substr(scheme.size()));
  if (!creds) return false;
  auto colon = creds->find(':');
  if (colon == std::string::npos) return false;
  return h.AuthFunc(creds->substr(0, colon), creds->substr(colon + 1));
}

// An answer of the proxy's own. Returns whether it was written.
Task<bool> reply(ConnStream& app, status st, std::string body, bool keepAlive, bool challenge = false) {
  bhttp::response<bhttp::string_body> res{st, 11};
  res.set(field::content_type, "text/plain; charset=utf-8");
  if (challenge) res.set(field::proxy_authenticate, std::string("Basic realm=\"") + authRealm + "\"");
  res.body() = std::move(body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(app, res, useTuple);
  co_return !ec;
}

Task<bool> replyStatus(ConnStream& app, status st, bool keepAlive, std::string detail = {}) {
  std::string body = std::to_string(static_cast<unsigned>(st)) + " " + std::string(sv(bhttp::obsolete_reason(st)));
  if (!detail.empty()) body += ": " + detail;
  body += "\n";
  co_return co_await reply(app, st, std::move(body), keepAlive);
}

// Moves the body of a parsed message from in to out, piece by piece, as it
// arrives. The parser's own message is what the serializer writes.
template <bool isRequest>
Task<boost::system::error_code> relayBody(ConnStream& in, beast::flat_buffer& inBuf,
                                          bhttp::parser<isRequest, bhttp::buffer_body>& p, ConnStream& out,
                                          bhttp::serializer<isRequest, bhttp::buffer_body>& sr) {
  std::vector<char> chunk(bodyChunk);
  auto& body = p.get().body();
  while (!sr.is_done()) {
    if (!p.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(in, inBuf, p, useTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return ec;
      body.size = chunk.size() - body.size;
      body.data = chunk.data();
      body.more = !p.is_done();
      // Nothing new yet (a chunk header alone, say): an empty piece would
      // end a chunked body early.
      if (body.size == 0) {
        if (body.more) continue;
        body.data = nullptr;
      }
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await bhttp::async_write(out, sr, useTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

struct Download {
  bool headerSent = false;  // something reached the application
  bool gotSome = false;     // the destination answered at all
  bool complete = false;    // the whole response reached the application
  bool reusable = false;    // the destination connection may carry another request
  bool appKeepAlive = false;
  boost::system::error_code ec;
};

// Reads the destination's answer and passes it on, interim answers first.
Task<Download> relayResponse(ConnStream& dst, ConnStream& app, bool head, unsigned appVersion, bool appKeepAlive) {
  Download d;
  beast::flat_buffer buf;
  buf.reserve(bodyChunk);
  for (;;) {
    auto [ec, headEnd] = co_await readHeadBytes(dst, buf);
    d.gotSome = d.gotSome || buf.size() > 0;
    if (ec) {
      d.ec = ec;
      co_return d;
    }
    const ResponseHead received = readResponseHead({static_cast<const char*>(buf.data().data()), headEnd});
    buf.consume(headEnd);
    ResponseParser rp;
    rp.header_limit(maxResponseHeaderBytes);
    rp.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) rp.skip(true);
    if (received.badCodings) {
      ec = bhttp::error::bad_transfer_encoding;
    } else {
      rp.put(asio::buffer(received.text), ec);
      if (!ec && !rp.is_header_done()) ec = bhttp::error::partial_message;
    }
    auto& res = rp.get();
    // An HTTP/1.0 sender knows no transfer codings: a response of one that
    // names some has no framing to trust.
    if (!ec && received.transferEncoded && res.version() < 11) ec = bhttp::error::bad_transfer_encoding;
    if (ec) {
      d.ec = ec;
      co_return d;
    }
    const unsigned code = res.result_int();
    const bool interim = code >= 100 && code < 200 && code != 101;
    const bool hasBody = !rp.is_done();
    // Never with Transfer-Encoding: that frames the body alone.
    const auto length = rp.content_length();
    // Chunked framing, when it framed the body here, is undone on this hop;
    // the other codings are the application's to undo.
    std::vector<std::string> codings = received.codings;
    if (rp.chunked() && !codings.empty()) codings.pop_back();
    const bool untilClose = hasBody && !length && !rp.chunked();
    // An HTTP/1.0 application knows no chunks, and chunks are not applied
    // twice: such a body of unknown length ends with the connection.
    const bool chunkedOut = hasBody && !length && appVersion >= 11 && !holdsChunked(codings);
    const bool unframed = hasBody && !length && !chunkedOut;
    const bool keep = !interim && appKeepAlive && !unframed && code != 101;
    removeHopByHop(res.base());
    res.version(11);
    frameResponse(res, hasBody, length, codings, chunkedOut);
    if (!interim) {
      res.keep_alive(keep);
      if (keep && appVersion < 11) res.set(field::connection, "keep-alive");
    }
    res.body().data = nullptr;
    res.body().more = !rp.is_done();
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    auto [hec, hn] = co_await bhttp::async_write_header(app, sr, useTuple);
    if (hec) {
      d.ec = hec;
      co_return d;
    }
    d.headerSent = true;
    if (auto bec = co_await relayBody(dst, buf, rp, app, sr)) {
      d.ec = bec;
      co_return d;
    }
    if (interim) continue;
    d.complete = true;
    d.appKeepAlive = keep;
    // Content-Length beside Transfer-Encoding is a sign of a sender that
    // frames its messages its own way: what else it sends is not trusted.
    d.reusable = rp.keep_alive() && !untilClose && !received.lengthIgnored && code != 101 && buf.size() == 0;
    co_return d;
  }
}

struct ExchangeResult {
  Download down;
  bool uploaded = false;  // the request body was read to its end
};

// One request on one destination connection: the header, then the body
// and the answer at the same time (an answer may come before the body is
// all sent, and a 100 Continue must reach the application first).
Task<ExchangeResult> exchange(ConnStream& app, beast::flat_buffer& appBuf, RequestParser& p, ConnStream& dst, bool head,
                              unsigned appVersion, bool appKeepAlive) {
  ExchangeResult r;
  auto& req = p.get();
  req.body().data = nullptr;
  req.body().more = !p.is_done();
  bhttp::request_serializer<bhttp::buffer_body> sr{req};
  if (p.is_done()) {
    auto [ec, n] = co_await bhttp::async_write(dst, sr, useTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      r.down.ec = ec;
      co_return r;
    }
    r.uploaded = true;
    r.down = co_await relayResponse(dst, app, head, appVersion, appKeepAlive);
    co_return r;
  }
  auto [ec, n] = co_await bhttp::async_write_header(dst, sr, useTuple);
  if (ec) {
    r.down.ec = ec;
    co_return r;
  }
  auto uploadDone = std::make_shared<std::atomic<bool>>(false);
  auto upload = [&]() -> Task<boost::system::error_code> {
    auto uec = co_await relayBody(app, appBuf, p, dst, sr);
    if (!uec) {
      uploadDone->store(true);
    } else if (!p.is_done()) {
      // The application is gone or broke its body: nothing more can be
      // answered to it, and the destination waits for a body in vain.
      dst.conn()->close();
    }
    co_return uec;
  };
  auto answer = [&]() -> Task<Download> {
    auto d = co_await relayResponse(dst, app, head, appVersion, appKeepAlive);
    // An answer that came before the body was all read leaves the rest of
    // the body on both connections: neither can be used again.
    if (!uploadDone->load()) {
      dst.conn()->close();
      if (d.headerSent && !d.complete) {
        app.conn()->abort();  // as forward does: the answer is cut short
      } else {
        app.conn()->close();
      }
    }
    co_return d;
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = upload() && answer();
  auto [uec, down] = co_await std::move(both);
  r.uploaded = !uec && p.is_done();
  r.down = std::move(down);
  if (!r.uploaded) r.down.appKeepAlive = false;
  co_return r;
}

// The request address of an absolute-form URL: host and port, 80 when none.
std::string requestAddress(const urls::url_view& u) {
  std::string addr(sv(u.encoded_host()));  // an IP literal keeps its brackets
  addr += ":";
  addr += u.has_port() && !u.port().empty() ? std::string(sv(u.port())) : "80";
  return addr;
}

std::string originForm(const urls::url_view& u) {
  std::string t(sv(u.encoded_path()));
  if (t.empty()) t = "/";
  if (u.has_query()) {
    t += "?";
    t += sv(u.encoded_query());
  }
  return t;
}

Task<bool> forward(ProxyHandler& h, ConnStream& app, beast::flat_buffer& appBuf, RequestParser& p, const urls::url& url,
                   bool appKeepAlive) {
  auto& req = p.get();
  const bool bodiless = p.is_done();
  const std::string addr = requestAddress(url);
  const unsigned appVersion = req.version();
  const bool head = req.method() == bhttp::verb::head;
  removeHopByHop(req.base());
  req.target(originForm(url));
  req.set(field::host, sv(url.encoded_host_and_port()));
  req.version(11);
  frameAsParsed(p, true);

  for (int attempt = 0;; ++attempt) {
    auto conn = co_await h.idlePool().take(addr);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = co_await h.Dial(addr);
      if (d.err.failed()) {
        co_return co_await replyStatus(app, d.badAddress ? status::bad_request : status::bad_gateway,
                                       appKeepAlive && p.is_done(), d.err.text()) &&
            appKeepAlive&& p.is_done();
      }
      conn = std::move(d.conn);
    }
    ConnStream dst(conn, app.get_executor());
    auto r = co_await exchange(app, appBuf, p, dst, head, appVersion, appKeepAlive);
    if (r.down.complete) {
      if (r.down.reusable && r.uploaded) {
        h.idlePool().put(addr, conn, app.get_executor());
      } else {
        conn->close();
      }
      co_return r.down.appKeepAlive;
    }
    conn->close();
    // A parked connection the destination has closed meanwhile fails
    // before any answer; a request without a body is simply sent again.
    if (reused && attempt < static_cast<int>(IdlePool::maxPerAddress) && bodiless && !r.down.gotSome &&
        !r.down.headerSent)
      continue;
    if (r.down.headerSent) {
      // Part of an answer went out. Only a reset tells the application
      // that the rest is missing: a close would end a body that runs to
      // the close as if it were whole.
      app.conn()->abort();
      co_return false;
    }
    const bool keep = appKeepAlive && r.uploaded;
    co_return co_await replyStatus(app, status::bad_gateway, keep, r.down.ec.message()) && keep;
  }
}

Task<bool> connect(ProxyHandler& h, ConnStream& app, beast::flat_buffer& appBuf, RequestParser& p) {
  const bool keepAlive = p.keep_alive() && p.is_done();
  if (!authorized(h, p.get())) {
    co_return co_await reply(app, status::proxy_authentication_required, "407 Proxy Authentication Required\n",
                             keepAlive, true) &&
        keepAlive;
  }
  auto d = co_await h.Dial(std::string(sv(p.get().target())));
  if (d.err.failed()) {
    co_return co_await replyStatus(app, d.badAddress ? status::bad_request : status::bad_gateway, keepAlive,
                                   d.err.text()) &&
        keepAlive;
  }
  bhttp::response<bhttp::empty_body> res{status::ok, 11};
  res.reason("Connection established");
  auto [ec, n] = co_await bhttp::async_write(app, res, useTuple);
  if (!ec && appBuf.size() > 0) {
    // What the application sent right behind its request is already the
    // tunnel's.
    auto early = appBuf.data();
    auto w = co_await d.conn->write({static_cast<const std::uint8_t*>(early.data()), early.size()});
    if (w.err.failed()) ec = toErrorCode(w.err);
    appBuf.consume(appBuf.size());
  }
  if (!ec) co_await core::PipePairWithTimeout(app.conn(), d.conn, base::Duration::zero());
  d.conn->close();
  co_return false;
}

// One request from the application. Returns whether its connection can
// carry another; linger is set when the proxy refused it with an answer of
// its own and what the application still sends should be read first.
Task<bool> serveRequest(ProxyHandler& h, ConnStream& app, beast::flat_buffer& appBuf, bool& linger) {
  RequestParser p;
  p.header_limit(maxRequestHeaderBytes);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  const bool headTimed = h.requestHeadTimeout() > base::Duration::zero();
  if (headTimed) app.conn()->setReadDeadline(base::Clock::now() + h.requestHeadTimeout());
  auto [ec, n] = co_await bhttp::async_read_header(app, appBuf, p, useTuple);
  // The body and a CONNECT tunnel take their own time.
  if (!ec && headTimed) app.conn()->setReadDeadline(base::noDeadline);
  if (ec == bhttp::error::header_limit) {
    linger = co_await replyStatus(app, status::request_header_fields_too_large, false);
    co_return false;
  }
  if (isParseError(ec)) {
    linger = co_await replyStatus(app, status::bad_request, false, ec.message());
    co_return false;
  }
  if (ec) co_return false;

  auto& req = p.get();
  // Two framings for one body would let this proxy and the destination
  // disagree on where the request ends.
  if (req.count(field::transfer_encoding) > 0 && (req.count(field::content_length) > 0 || !p.chunked())) {
    linger = co_await replyStatus(app, status::bad_request, false, "bad Transfer-Encoding");
    co_return false;
  }
  if (req.method() == bhttp::verb::connect) co_return co_await connect(h, app, appBuf, p);

  // Only what is read to its end leaves the connection fit for more.
  const bool keepAlive = p.keep_alive();
  const bool keepAfterAnswer = keepAlive && p.is_done();
  const std::string_view target = sv(req.target());
  bool answered = false;
  if (target.empty() || target.front() == '/' || target == "*") {
    answered = co_await reply(app, status::not_found, "404 page not found\n", keepAfterAnswer);
    linger = answered && !keepAfterAnswer;
    co_return answered&& keepAfterAnswer;
  }
  auto url = urls::parse_absolute_uri(target);
  // The URL parser takes whatever follows host:port as the path, even with
  // no slash between them ("http://a:80http://b/"): passed on, it would be
  // a request for a target other than the one checked and dialled.
  if (!url || !url->has_authority() || url->encoded_host().empty() ||
      (!url->encoded_path().empty() && url->encoded_path().front() != '/')) {
    linger = co_await replyStatus(app, status::bad_request, false, "malformed absolute-form URL");
    co_return false;
  }
  if (url->scheme_id() != urls::scheme::http) {
    answered = co_await replyStatus(app, status::bad_request, keepAfterAnswer,
                                    "unsupported protocol scheme \"" + std::string(sv(url->scheme())) + "\"");
    linger = answered && !keepAfterAnswer;
    co_return answered&& keepAfterAnswer;
  }
  if (!authorized(h, req)) {
    answered = co_await reply(app, status::proxy_authentication_required, "407 Proxy Authentication Required\n",
                              keepAfterAnswer, true);
    linger = answered && !keepAfterAnswer;
    co_return answered&& keepAfterAnswer;
  }
  // The URL is kept apart from the request, which is rewritten next.
  const urls::url owned(*url);
  co_return co_await forward(h, app, appBuf, p, owned, keepAlive);
}

// Closing with unread input makes the kernel send a reset, which can
// destroy the answer before the application has read it: so the sending
// side ends first and what still comes is read and dropped, for a while.
Task<void> lingerClose(net::Conn& conn) {
  if (auto* tcp = dynamic_cast<net::TCPConn*>(&conn)) tcp->closeWrite();
  conn.setReadDeadline(base::Clock::now() + lingerTime);
  std::vector<std::uint8_t> sink(16 * 1024);
  for (std::size_t total = 0; total < maxLingerBytes;) {
    auto r = co_await conn.read(sink);
    total += r.n;
    if (r.err.failed()) break;
  }
}

}  // namespace

void ProxyHandler::stop() {
  connections_.stop();
  // Only now: a connection ending during the stop may still park its
  // destination.
  pool_->stop();
}

Task<void> ProxyHandler::serveConn(std::shared_ptr<net::Conn> conn) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  ConnStream app(conn, ex);
  beast::flat_buffer buf;
  buf.reserve(bodyChunk);
  bool linger = false;
  while (co_await serveRequest(*self, app, buf, linger)) {
  }
  if (linger) co_await lingerClose(*conn);
  conn->close();
}

}  // namespace http
