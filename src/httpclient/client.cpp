/*
 * Implements the HTTP/1.1 client. fetch loops over redirect hops, parses each URL into a Target,
 * and runs once for each hop on a fresh strand. once resolves the host (or takes the given dial
 * address), connects under the overall deadline, adds TLS with SNI and a name check for https, and
 * hands the stream to talk. talk writes the request and reads the answer either whole into
 * Response::body or in 64 KiB pieces to a sink. Client::make builds the shared TLS context, and
 * redactedURL strips user-info, and optionally the query, for error texts.
 */
#include "httpclient/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/local_frames.h"
#include "base/run_on.h"
#include "net/addr.h"
#include "net/resolver.h"

namespace httpclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using base::Error;
using base::Result;
using base::Task;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return an (error_code, result) tuple instead of throwing, so each failure
// becomes an Error value.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// "GET" -> "Get", the way error texts name the operation.
std::string opName(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Only upper-case letters after the first character are lowered, so "DELETE" becomes "Delete";
    // every other byte passes through unchanged.
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

Error fromCode(const boost::system::error_code& ec) {
  // A Beast timeout (the tcp_stream deadline ran out) maps to base::timeout() rather than to a
  // generic code error.
  return ec == beast::error::timeout ? base::timeout() : Error::FromCode(ec);
}

// Where one request goes.
struct Target {
  bool tls = false;
  std::string host;        // name or address, without brackets
  std::string hostHeader;  // host and port as written
  std::uint16_t port = 0;
  std::string path;         // origin form: path and query
  std::string credentials;  // "user:password" from the user-info, decoded
  bool hasCredentials = false;
  std::optional<net::Endpoint> dialAddress;  // instead of resolving host
  std::string serverName;                    // checked in the certificate
};

// Scheme matching ignores letter case; anything other than http or https is rejected.
Result<Target> parseTarget(const urls::url_view& u) {
  Target t;
  if (base::equalFold(u.scheme(), "https")) {
    t.tls = true;
  } else if (!base::equalFold(u.scheme(), "http")) {
    return Error::Format("unsupported protocol scheme \"{}\"", std::string(u.scheme()));
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      break;
  }
  // Host types other than IPv4, IPv6 or a name leave host empty, and such URLs fail here.
  if (t.host.empty()) return Error::New("no host in request URL");
  t.port = t.tls ? 443 : 80;
  // An empty port after ':' keeps the scheme's default, and a port whose number reads as 0 is
  // rejected.
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return Error::Format("invalid port \"{}\"", std::string(u.port()));
    t.port = u.port_number();
  }
  t.hostHeader = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (t.path.front() != '/') t.path.insert(0, "/");
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    t.hasCredentials = true;
    // A user-info without a password still gives "user:".
    t.credentials = std::string(u.user()) + ":" + std::string(u.password());
  }
  return t;
}

// Resolves the host by the process resolver, which cannot be cancelled: at
// the deadline the lookup is left to finish on its own.
Task<Result<std::vector<tcp::endpoint>>> resolve(const Target& t, base::TimePoint deadline) {
  // A dial address skips resolution; the host then matters only for the Host header and the
  // certificate name.
  if (t.dialAddress) co_return std::vector<tcp::endpoint>{net::toTCP(*t.dialAddress)};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(t.host, ec);
  // A literal IP needs no lookup.
  if (!ec) co_return std::vector<tcp::endpoint>{{ip, t.port}};
  // Lookup is shared by this coroutine and the spawned lookup, so whichever finishes last frees
  // it; the timer doubles as the completion signal.
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : done(ex) {}
    asio::steady_timer done;
    std::optional<Result<std::vector<net::IPAddr>>> result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Lookup>(ex);
  // With no deadline the timer waits until TimePoint::max, so only the lookup's cancel() ends the
  // wait.
  st->done.expires_at(deadline == base::noDeadline ? base::TimePoint::max() : deadline);
  asio::co_spawn(
      ex,
      [st, host = t.host, r = processResolver()]() -> Task<void> {
        st->result = co_await r->lookupIPAddr(host);
        // result is stored before the cancel, so the woken waiter finds it.
        st->done.cancel();
      },
      asio::detached);
  co_await st->done.async_wait(useTuple);
  // No result after the wait means the timer reached the deadline before the lookup finished.
  if (!st->result) co_return base::timeout();
  if (!*st->result) co_return st->result->error();
  std::vector<tcp::endpoint> eps;
  for (const auto& a : st->result->value()) eps.emplace_back(net::withZone(a.ip, a.zone), t.port);
  // A successful lookup with no addresses becomes an error, so connect is never given an empty
  // list.
  if (eps.empty()) co_return Error::Format("lookup {}: no such host", t.host);
  co_return eps;
}

// Why OpenSSL refused the server's certificate, in its own words ("unable to
// get local issuer certificate", "certificate has expired", "hostname
// mismatch"), when that was the failure.
Error handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  // The verify result is checked first: when it is not X509_V_OK the certificate caused the
  // failure, and its text replaces the handshake error code.
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    return Error::Format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  }
  return fromCode(ec);
}

// Per-hop inputs of talk. The references point into fetch's frame and stay valid, because fetch
// awaits each hop before it changes req or builds the next target.
struct Exchange {
  const Request& req;
  const Target& target;
  const std::string& url;  // redacted
  BodySink* sink;          // null: keep the body
  asio::ssl::context* tls;
  bool insecure;
};

VELMORIC_LOCAL_FRAMES_BEGIN
template <class Stream>
Task<Result<Response>> talk(Stream& s, const Exchange& x) {
  http::request<http::string_body> req;
  req.method_string(x.req.method);
  req.target(x.target.path);
  req.version(11);
  req.set(http::field::host, x.target.hostHeader);
  bool haveAuth = false, haveAgent = false;
  // Caller headers are inserted, not set, so repeated names are all sent; the flags note whether
  // defaults are still needed, compared without regard to letter case.
  for (const auto& [k, v] : x.req.headers) {
    req.insert(k, v);
    haveAuth = haveAuth || base::equalFold(k, "Authorization");
    haveAgent = haveAgent || base::equalFold(k, "User-Agent");
  }
  if (!haveAgent) req.set(http::field::user_agent, "velmoric");
  if (x.target.hasCredentials && !haveAuth) {
    req.set(http::field::authorization, "Basic " + base::base64Encode(x.target.credentials));
  }
  // Connection: close, since each exchange has its own connection and reads exactly one answer on
  // it.
  req.set(http::field::connection, "close");
  req.body() = x.req.body;
  // prepare_payload sets the framing from the body, giving Content-Length: 0 for an empty POST or
  // PUT; other requests without a body get no length header.
  if (!x.req.body.empty() || x.req.method == "POST" || x.req.method == "PUT") req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(s, req, useTuple); ec) co_return fromCode(ec);

  beast::flat_buffer buf;
  Response out;
  auto fillHead = [&out](const auto& head) {
    out.status = head.result_int();
    out.reason = std::string(head.reason());
    for (const auto& f : head) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  };

  if (!x.sink) {
    // Whole-body mode: bodyLimit caps the kept body, and a longer one fails the read with a code
    // that passes through fromCode.
    http::response_parser<http::string_body> p;
    p.body_limit(x.req.bodyLimit);
    // The answer to HEAD announces a body that never comes.
    if (x.req.method == "HEAD") p.skip(true);
    if (auto [ec, n] = co_await http::async_read(s, buf, p, useTuple); ec) co_return fromCode(ec);
    fillHead(p.get().base());
    out.body = std::move(p.get().body());
    co_return out;
  }

  http::response_parser<http::buffer_body> p;
  // In streaming mode each piece goes to the sink as it arrives, so no size cap applies.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (x.req.method == "HEAD") p.skip(true);
  if (auto [ec, n] = co_await http::async_read_header(s, buf, p, useTuple); ec) co_return fromCode(ec);
  fillHead(p.get().base());
  // A redirect that will be followed is no answer for the sink.
  bool followed =
      x.req.maxRedirects > 0 && !out.header("Location").empty() &&
      (out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 || out.status == 308);
  if (followed) co_return out;
  // start sees only the head of an answer that will not be followed; its error ends the exchange
  // before any body is read.
  if (x.sink->start) {
    if (Error err = x.sink->start(out); err.failed()) co_return err;
  }
  // One 64 KiB buffer is reused for every read; the parser writes into it through buffer_body's
  // data and size.
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(s, buf, p, useTuple);
    // need_buffer only means the chunk is full; its bytes go to the sink and the loop hands the
    // parser the buffer again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fromCode(ec);
    // buffer_body lowers size by what it wrote, so the bytes received are the start size minus
    // what remains, e.g. 65536 - 61440 = 4096.
    std::size_t got = chunk.size() - p.get().body().size;
    if (got > 0 && x.sink->write) {
      if (Error err = x.sink->write(std::string_view(chunk.data(), got)); err.failed()) co_return err;
    }
  }
  co_return out;
}
VELMORIC_LOCAL_FRAMES_END

// One request to one server, on a strand of its own.
Task<Result<Response>> once(Exchange x, base::TimePoint deadline) {
  auto eps = co_await resolve(x.target, deadline);
  if (!eps) co_return eps.error();
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The one deadline covers connect, handshake and every read and write on this stream, because it
  // is set once and never reset per operation.
  if (deadline != base::noDeadline) stream.expires_at(deadline);
  // async_connect tries the endpoints in order and keeps the first one that connects.
  if (auto [ec, ep] = co_await stream.async_connect(*eps, useTuple); ec) {
    co_return fromCode(ec).wrap(fmt::format("dial tcp {}", net::joinHostPort(x.target.host, x.target.port)));
  }
  if (!x.target.tls) co_return co_await talk(stream, x);

  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *x.tls);
  const std::string& name = x.target.serverName;
  boost::system::error_code ec;
  // ec is set when the name is not an IP literal: only names are sent as SNI, and the same test
  // later picks a DNS-name or an IP-address check.
  asio::ip::make_address(name, ec);
  if (ec && !SSL_set_tlsext_host_name(s.native_handle(), name.c_str())) {
    co_return Error::New("tls: cannot set the server name");
  }
  if (x.insecure) {
    // verify_none skips both the chain and the name check, so no expected name is registered.
    s.set_verify_mode(asio::ssl::verify_none);
  } else {
    s.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL checks the name itself, so a mismatch is reported as one.
    X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
    int ok =
        ec ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    if (ok != 1) co_return Error::New("tls: cannot set the expected server name");
  }
  if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, useTuple); hec) {
    co_return handshakeError(s.native_handle(), hec);
  }
  co_return co_await talk(s, x);
}

// Same five codes as the followed test in talk; the two must agree, or a redirect kept from the
// sink would not be the one fetch follows.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// State shared by all fetches: the client TLS context and the insecure flag, held as const after
// make.
struct Client::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_client};
  bool insecure = false;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<const Client>> Client::make(TrustOptions trust) {
  auto im = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Without caFile the system's default store is used; extraCaFile adds to whichever store was
  // loaded, and any load failure fails make.
  if (trust.caFile.empty()) {
    im->tls.set_default_verify_paths(ec);
  } else {
    im->tls.load_verify_file(trust.caFile, ec);
  }
  if (!ec && !trust.extraCaFile.empty()) im->tls.load_verify_file(trust.extraCaFile, ec);
  if (ec) return Error::FromCode(ec).wrap("load trusted certificates");
  // Every connection from this context refuses protocols older than TLS 1.2.
  SSL_CTX_set_min_proto_version(im->tls.native_handle(), TLS1_2_VERSION);
  // Servers that choose the protocol by ALPN must pick this one.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(im->tls.native_handle(), alpn, sizeof alpn);
  im->insecure = trust.insecure;
  return std::make_shared<const Client>(std::move(im));
}

// Linear scan in received order, so the first of repeated headers wins.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFold(k, name)) return v;
  }
  return {};
}

std::string redactedURL(std::string_view url, bool withQuery) {
  auto u = urls::parse_uri_reference(url);
  if (!u) {
    // Unparsable: drop everything between "//" and the last "@" before the
    // path, which is where user-info would be, and what follows a "?" or
    // "#" when the query goes too.
    if (!withQuery) url = url.substr(0, url.find_first_of("?#"));
    auto start = url.find("//");
    if (start == std::string_view::npos) return std::string(url);
    auto end = url.find_first_of("/?#", start + 2);
    auto at = url.substr(0, end).rfind('@');
    // An '@' before the "//" is not in user-info, so nothing is cut.
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start + 2)) + std::string(url.substr(at + 1));
  }
  // The parsed URL is edited as a copy, so its other parts keep their original encoding.
  urls::url copy(*u);
  copy.remove_userinfo();
  if (!withQuery) {
    copy.remove_query();
    copy.remove_fragment();
  }
  return std::string(copy.buffer());
}

Task<Result<Response>> Client::fetch(Request req) const {
  // An empty sink makes the other overload keep the body in Response::body.
  BodySink none;
  co_return co_await fetch(std::move(req), none);
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<Response>> Client::fetch(Request req, BodySink sink) const {
  // Copying the shared pointer into the frame keeps Impl alive for the whole coroutine, even if
  // the Client is released while it runs.
  std::shared_ptr<const Impl> im = impl_;
  bool streamed = sink.start || sink.write;
  // The sink's own errors come back as they are, not as transport failures.
  Error sinkErr;
  // Each wrapper stores the callback's result in sinkErr, which lives in this frame across all
  // hops, so a failed exchange can be told apart from a sink refusal.
  BodySink watched;
  if (sink.start) {
    watched.start = [&](const Response& head) { return sinkErr = sink.start(head); };
  }
  if (sink.write) {
    watched.write = [&](std::string_view piece) { return sinkErr = sink.write(piece); };
  }
  // The deadline is fixed once here, so all redirects share one time budget; a zero or negative
  // timeout means no deadline.
  base::TimePoint deadline = req.timeout > base::Duration::zero() ? base::Clock::now() + req.timeout : base::noDeadline;
  std::string current = req.url;
  auto wrap = [&](const Error& e, const std::string& url) {
    return e.wrap(fmt::format("{} \"{}\"", opName(req.method), redactedURL(url, req.queryInErrors)));
  };
  // firstHost is the first hop's host; every later hop is compared with it, not with the previous
  // hop.
  std::optional<std::string> firstHost;
  for (int hop = 0;; ++hop) {
    auto parsed = urls::parse_uri(current);
    if (!parsed) co_return wrap(Error::New(parsed.error().message()), current);
    auto target = parseTarget(*parsed);
    if (!target) co_return wrap(target.error(), current);
    if (!firstHost) firstHost = target->host;
    // dialAddress and serverName apply only to hop 0; later hops resolve and check their own host.
    if (hop == 0) target->dialAddress = req.dialAddress;
    target->serverName = hop == 0 && !req.serverName.empty() ? req.serverName : target->host;
    std::string shown = redactedURL(current, req.queryInErrors);
    Exchange x{req,         *target, shown, streamed ? &watched : nullptr, const_cast<asio::ssl::context*>(&im->tls),
               im->insecure};
    // The stream and its timer must not run on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto r = co_await base::runOn(strand, once(x, deadline));
    if (!r && sinkErr.failed()) co_return sinkErr;
    if (!r) co_return wrap(r.error(), current);
    // Not a redirect, no Location, or following turned off: the answer, redirect or not, is
    // returned as is.
    if (!isRedirect(r->status) || r->header("Location").empty() || req.maxRedirects <= 0) co_return r;
    // With maxRedirects 2, hops 0 and 1 may redirect; a redirect at hop 2 fails with "stopped
    // after 2 redirects".
    if (hop + 1 > req.maxRedirects) {
      co_return wrap(Error::Format("stopped after {} redirects", req.maxRedirects), current);
    }
    std::string location = r->header("Location");
    auto ref = urls::parse_uri_reference(location);
    if (!ref) co_return wrap(Error::New("failed to parse Location header"), current);
    urls::url next;
    if (auto rr = urls::resolve(urls::url_view(*parsed), *ref, next); rr.has_error()) {
      co_return wrap(Error::New("bad Location header"), current);
    }
    // As browsers do: a POST answered by 301, 302 or 303 goes on as a GET
    // without its body.
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && req.method == "POST")) {
      // A HEAD stays HEAD even after a 303; 307 and 308 keep both method and body.
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
    }
    // Credentials stay with the host they were meant for.
    if (next.host_address() != std::string_view(*firstHost)) {
      // Only caller-supplied Authorization headers are dropped; user-info in the next URL is still
      // sent as Basic credentials by talk.
      std::erase_if(req.headers, [](const auto& h) { return base::equalFold(h.first, "Authorization"); });
    }
    current = std::string(next.buffer());
  }
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace httpclient
