/*
 * Sends one HTTPS request per call over a new connection: it parses the URL, resolves the host
 * unless it is an IP literal, tries each address in turn, runs a verified TLS handshake, writes an
 * HTTP/1.1 request with Connection: close and reads one response of bounded size. send gives each
 * request its own strand and an Exchange holding the socket and a timer; guarded races the
 * exchange against expire. When the timer fires first, expire sets timedOut and closes the socket,
 * so the exchange's pending step ends and reports a timeout. A failure to load the roots in the
 * constructor is kept, and every send returns it.
 */
#include "acme/https_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/resolver.h"
#include "utils/addr.h"

namespace acme {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using base::Result;
using base::Task;
using tcp = asio::ip::tcp;

namespace {

// 4 << 20 is 4 MiB (4,194,304 bytes); a larger response body fails the read.
constexpr std::size_t maxBody = 4 << 20;
constexpr const char* userAgent = "velmoric-acme";

Error fromCode(const boost::system::error_code& ec, std::string_view what) {
  return Error::FromCode(ec).Wrap(std::string(what));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One exchange; its socket is closed when time runs out (both run on the
// same strand).
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool timedOut = false;
};

}  // namespace

// Returns the first header whose name matches exactly. Names are stored lowercase, so lookups must
// use lowercase names; an absent header gives an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

struct HttpsClient::Impl {
  // The exchange raced against its time limit; both end before this does.
  static Task<Result<HttpResponse>> guarded(std::shared_ptr<Impl> impl, std::shared_ptr<Exchange> ex,
                                            const HttpRequest* req) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels whichever side is still running once the other completes; a finished
    // exchange wins even when it returned an error.
    auto v = co_await (impl->exchange(ex, req) || expire(ex));
    if (v.index() == 0) co_return std::move(std::get<0>(v));
    co_return base::timeout();
  }

  // Closing the socket ends whatever the exchange is waiting for.
  static Task<void> expire(std::shared_ptr<Exchange> ex) {
    // When the exchange wins, the timer is cancelled and ec is set, so the socket is left alone.
    auto [ec] = co_await ex->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ex->timedOut = true;
    boost::system::error_code ignored;
    ex->socket.close(ignored);
  }

  asio::ssl::context ctx{asio::ssl::context::tls_client};
  Error setupErr;
  std::chrono::seconds timeout;

  // req belongs to the caller, which waits for the exchange.
  Task<Result<HttpResponse>> exchange(std::shared_ptr<Exchange> ex, const HttpRequest* req) {
    auto parsed = boost::urls::parse_uri(req->url);
    if (!parsed) co_return Error::New("invalid URL " + req->url);
    boost::urls::url url(*parsed);
    if (url.scheme_id() != boost::urls::scheme::https) co_return Error::New("not an https URL: " + req->url);
    std::string host(url.host_address());
    // Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" and parses as an address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = url.has_port() ? url.port_number() : 443;

    std::vector<net::IPAddr> addrs;
    if (auto ip = utils::parseIP(host)) {
      addrs.push_back({*ip, ""});
    } else {
      auto looked = co_await processResolver()->lookupIPAddr(host);
      if (!looked) co_return looked.error();
      addrs = std::move(*looked);
    }
    // Starting from host_not_found makes an empty address list fail as such instead of passing as
    // connected.
    boost::system::error_code connectErr = asio::error::host_not_found;
    for (const auto& a : addrs) {
      if (ex->timedOut) break;
      ex->socket.close();
      auto [err] = co_await ex->socket.async_connect(tcp::endpoint(a.ip, port), asio::as_tuple(asio::use_awaitable));
      connectErr = err;
      if (!err) break;
    }
    // The timer closes the socket, so a step that failed because of it is reported as a timeout,
    // not as its own error; the same check follows each later step.
    if (ex->timedOut) co_return base::timeout();
    if (connectErr) co_return fromCode(connectErr, "dial " + host);

    asio::ssl::stream<tcp::socket&> stream(ex->socket, ctx);
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    // SNI is sent only for host names, never for IP literals.
    if (!utils::parseIP(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ex->timedOut) co_return base::timeout();
    if (herr) co_return fromCode(herr, "TLS handshake with " + host);

    // A URL with no path or query still requests "/".
    std::string target = url.encoded_target().empty() ? "/" : std::string(url.encoded_target());
    http::request<http::string_body> r{http::string_to_verb(req->method), target, 11};
    r.set(http::field::host, std::string(url.encoded_host_and_port()));
    r.set(http::field::user_agent, userAgent);
    r.set(http::field::connection, "close");
    // A body is sent only when a content type is given; otherwise req->body is dropped.
    if (!req->contentType.empty()) {
      r.set(http::field::content_type, req->contentType);
      r.body() = req->body;
    }
    r.prepare_payload();
    auto [werr, wn] = co_await http::async_write(stream, r, asio::as_tuple(asio::use_awaitable));
    if (ex->timedOut) co_return base::timeout();
    if (werr) co_return fromCode(werr, "write request");

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    // A HEAD response has no body even when it announces a length, so the parser must not wait for
    // one.
    if (req->method == "HEAD") parser.skip(true);
    auto [rerr, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ex->timedOut) co_return base::timeout();
    if (rerr) co_return fromCode(rerr, "read response");
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    // Header names are lowercased so lookups don't depend on the server's capitalisation.
    for (const auto& f : res) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    co_return out;
  }
};

HttpsClient::HttpsClient(std::string rootsFile, std::chrono::seconds timeout) : impl_(std::make_shared<Impl>()) {
  impl_->timeout = timeout;
  boost::system::error_code ec;
  // The system's roots are always loaded and a roots file adds to them; only a failure to load
  // that file is kept.
  impl_->ctx.set_default_verify_paths(ec);
  if (!rootsFile.empty()) {
    impl_->ctx.load_verify_file(rootsFile, ec);
    if (ec) impl_->setupErr = fromCode(ec, "load roots " + rootsFile);
  }
}

HttpsClient::~HttpsClient() = default;

Task<Result<HttpResponse>> HttpsClient::send(HttpRequest req) {
  if (impl_->setupErr) co_return impl_->setupErr;
  // Each request gets its own strand, so the timer's close never runs at the same time as a socket
  // operation.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ex = std::make_shared<Exchange>(strand);
  // The limit covers the whole exchange, name lookup included.
  ex->timer.expires_after(impl_->timeout);
  // req lives in this frame until the spawned coroutine completes, so guarded can hold a pointer
  // to it.
  co_return co_await asio::co_spawn(strand, Impl::guarded(impl_, ex, &req), asio::use_awaitable);
}

}  // namespace acme
