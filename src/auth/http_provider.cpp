/*
 * Asks an HTTP or HTTPS service whether a connection may proceed. make() loads the trusted roots
 * and parses the URL once, keeping any URL error for every later call. auth() encodes the peer's
 * address, the base64 payload and the send and recv counters as JSON and runs exchange() on a new
 * strand under one deadline. exchange() resolves the host, connects, adds TLS for https and lets
 * talk() POST the body and read the reply. auth() then turns the Answer into a Verdict, and any
 * failure gives internalErrorMsg plus a Failure record.
 */
#include "auth/http_provider.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "auth/detail.h"
#include "net/resolver.h"

namespace auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// ASCII-only, case-insensitive equality, used for the scheme and the JSON member names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The stream's own time-out is our i/o time-out.
Error fromBeast(const boost::system::error_code& ec) {
  return ec == beast::error::timeout ? base::timeout() : Error::FromCode(ec);
}

// What one exchange with the service gave.
struct Answer {
  // sendErr covers resolving, connecting, the handshake, the write and the header read; readErr
  // covers only the body after a 200 status.
  Error sendErr;  // no answer at all
  unsigned status = 0;
  Error readErr;  // the body could not be read
  std::string body;
};

}  // namespace

struct HTTPAuthProvider::Impl {
  HTTPClient client;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Error urlErr;
  bool https = false;
  std::string host;        // without brackets
  std::string hostHeader;  // host and port as written in the URL
  std::uint16_t port = 0;
  std::string target;

  void parseURL(const std::string& url);
  Task<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(base::TimePoint deadline) const;
  template <class S>
  Task<Answer> talk(S& s, std::string body) const;
  Task<Answer> exchange(std::string body, base::TimePoint deadline) const;
};

void HTTPAuthProvider::Impl::parseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    urlErr = Error::New(u.error().message());
    return;
  }
  if (iequals(u->scheme(), "https")) {
    https = true;
  } else if (!iequals(u->scheme(), "http")) {
    urlErr = Error::Format("unsupported protocol scheme \"{}\"", std::string(u->scheme()));
    return;
  }
  // host_address drops the brackets of an IPv6 literal so it can be parsed and checked against the
  // certificate, while hostHeader keeps the URL's form.
  host = u->host_address();
  if (host.empty()) {
    urlErr = Error::New("no host in request URL");
    return;
  }
  hostHeader = u->encoded_host_and_port();
  port = https ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    if (u->port_number() == 0) {
      urlErr = Error::Format("invalid port \"{}\"", std::string(u->port()));
      return;
    }
    port = u->port_number();
  }
  target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
}

Task<Result<std::vector<asio::ip::tcp::endpoint>>> HTTPAuthProvider::Impl::resolve(base::TimePoint deadline) const {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // An address literal needs no lookup.
  if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{{ip, port}};

  // The resolver cannot be cancelled; the lookup is left to finish on its own
  // when the deadline comes first. Runs on the caller's strand.
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : done(ex) {}
    asio::steady_timer done;
    std::optional<Result<std::vector<net::IPAddr>>> result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Lookup>(ex);
  // The timer is both the deadline and the completion signal: the lookup cancels it when done, so
  // the wait below ends at whichever comes first, and an empty result means the deadline won.
  st->done.expires_at(deadline);
  // st is shared with the detached lookup, which may outlive this call and still writes its result
  // into it.
  asio::co_spawn(
      ex,
      [st, h = host, r = processResolver()]() -> Task<void> {
        st->result = co_await r->lookupIPAddr(h);
        st->done.cancel();
      },
      asio::detached);
  co_await st->done.async_wait(useTuple);
  if (!st->result) co_return base::timeout();
  if (!*st->result) co_return st->result->error();
  std::vector<asio::ip::tcp::endpoint> eps;
  for (const auto& a : st->result->value()) eps.emplace_back(a.ip, port);
  co_return eps;
}

template <class S>
Task<Answer> HTTPAuthProvider::Impl::talk(S& s, std::string body) const {
  Answer a;
  // An HTTP/1.1 POST whose Host is taken from the URL as written.
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, hostHeader);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(s, req, useTuple); ec) {
    a.sendErr = fromBeast(ec);
    co_return a;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  if (auto [ec, n] = co_await http::async_read_header(s, buf, p, useTuple); ec) {
    a.sendErr = fromBeast(ec);
    co_return a;
  }
  a.status = p.get().result_int();
  // A non-200 reply is reported by its status alone; its body is never read.
  if (a.status != 200) co_return a;
  // The header read may already have completed the message, for instance with an empty body.
  if (!p.is_done()) {
    if (auto [ec, n] = co_await http::async_read(s, buf, p, useTuple); ec) {
      a.readErr = fromBeast(ec);
      co_return a;
    }
  }
  a.body = std::move(p.get().body());
  co_return a;
}

Task<Answer> HTTPAuthProvider::Impl::exchange(std::string body, base::TimePoint deadline) const {
  Answer a;
  auto eps = co_await resolve(deadline);
  if (!eps) {
    a.sendErr = eps.error();
    co_return a;
  }
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  // One deadline for every step that follows.
  tcp.expires_at(deadline);
  // A passed deadline shows up here and in later steps as beast's timeout, which fromBeast turns
  // into base::timeout().
  if (auto [ec, ep] = co_await tcp.async_connect(*eps, useTuple); ec) {
    a.sendErr = fromBeast(ec);
    co_return a;
  }
  if (!https) co_return co_await talk(tcp, std::move(body));

  // The context is shared by all calls and exchange is const, hence the const_cast.
  beast::ssl_stream<beast::tcp_stream> s(std::move(tcp), const_cast<asio::ssl::context&>(tls));
  boost::system::error_code ec;
  // SNI is set only when host is not an address literal.
  asio::ip::make_address(host, ec);
  if (ec && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
    a.sendErr = Error::New("cannot set the TLS server name");
    co_return a;
  }
  s.set_verify_mode(asio::ssl::verify_peer);
  // The peer's certificate must chain to the loaded roots and match host.
  s.set_verify_callback(asio::ssl::host_name_verification(host));
  if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, useTuple); hec) {
    a.sendErr = fromBeast(hec);
    co_return a;
  }
  co_return co_await talk(s, std::move(body));
}

HTTPAuthProvider::HTTPAuthProvider(std::unique_ptr<Impl> impl, std::string url)
    : impl_(std::move(impl)), url_(std::move(url)) {}
HTTPAuthProvider::~HTTPAuthProvider() = default;

Result<std::shared_ptr<HTTPAuthProvider>> HTTPAuthProvider::make(HTTPClient client, std::string url) {
  auto im = std::make_unique<Impl>();
  boost::system::error_code ec;
  // An empty caFile means the system's default trust store; otherwise only the given file is
  // trusted.
  if (client.caFile.empty()) {
    im->tls.set_default_verify_paths(ec);
  } else {
    im->tls.load_verify_file(client.caFile, ec);
  }
  if (ec) return Error::FromCode(ec).Wrap("load trusted certificates");
  SSL_CTX_set_min_proto_version(im->tls.native_handle(), TLS1_2_VERSION);
  im->client = std::move(client);
  // A bad URL does not fail make(); urlErr is reported by each auth() call instead.
  im->parseURL(url);
  return std::make_shared<HTTPAuthProvider>(std::move(im), std::move(url));
}

namespace detail {

std::string base64(std::span<const std::uint8_t> in) {
  // EVP_EncodeBlock writes four characters per started three bytes plus a NUL. Example: 5 bytes
  // need 8 characters, so 9 are reserved, then resize drops the NUL; empty input gives an empty
  // string.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encodeAuthRequest(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                              std::uint64_t recv) {
  boost::json::object o;
  o["addr"] = net::toString(addr);
  o["payload"] = base64(payload);
  o["send"] = send;
  o["recv"] = recv;
  return boost::json::serialize(o);
}

Result<AuthResponse> decodeAuthResponse(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return Error::FromCode(ec);
  AuthResponse r;
  // A JSON null body yields a default-constructed AuthResponse.
  if (v.is_null()) return r;
  if (!v.is_object())
    return Error::Format("cannot decode a JSON {} as an authentication response", to_string(v.kind()));
  // Member names match in any letter case, as the services written for this
  // protocol expect; null leaves a member unset.
  for (const auto& kv : v.as_object()) {
    // Members other than ok and msg are ignored; a wrong type for either one is an error.
    if (iequals(kv.key(), "ok")) {
      if (kv.value().is_bool()) {
        r.ok = kv.value().as_bool();
      } else if (!kv.value().is_null()) {
        return Error::Format("cannot decode a JSON {} as the member \"ok\"", to_string(kv.value().kind()));
      }
    } else if (iequals(kv.key(), "msg")) {
      if (kv.value().is_string()) {
        r.msg = kv.value().as_string();
      } else if (!kv.value().is_null()) {
        return Error::Format("cannot decode a JSON {} as the member \"msg\"", to_string(kv.value().kind()));
      }
    }
  }
  return r;
}

}  // namespace detail

Task<Verdict> HTTPAuthProvider::auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload,
                                     std::uint64_t send, std::uint64_t recv) const {
  // Every failure shows the caller only internalErrorMsg and keeps the cause in the Failure: the
  // record text, the error and, for a bad status, the code.
  auto fail = [](std::string record, Error e, std::optional<unsigned> code = std::nullopt) {
    return Verdict{false, std::string(internalErrorMsg), Failure{std::move(record), std::move(e), code}};
  };
  std::string body = detail::encodeAuthRequest(addr, payload, send, recv);
  if (impl_->urlErr)
    co_return fail("Failed to send auth request", impl_->urlErr.Wrap(fmt::format("Post \"{}\"", url_)));

  // The deadline is fixed before anything else, so resolving, connecting and reading share one
  // client.timeout.
  auto deadline = base::Clock::now() + impl_->client.timeout;
  // The stream and its timer must not run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto a = co_await asio::co_spawn(strand, impl_->exchange(std::move(body), deadline), asio::use_awaitable);

  // The checks follow the order in which an exchange fails: no answer, then status, then body,
  // then its JSON. Example: a 503 reply gives "Invalid status code from auth server" with code 503
  // and an empty error.
  if (a.sendErr) co_return fail("Failed to send auth request", a.sendErr.Wrap(fmt::format("Post \"{}\"", url_)));
  if (a.status != 200) co_return fail("Invalid status code from auth server", Error(), a.status);
  if (a.readErr) co_return fail("Failed to read auth response", a.readErr);
  auto r = detail::decodeAuthResponse(a.body);
  if (!r) co_return fail("Failed to unmarshal auth response", r.error());
  co_return Verdict{r->ok, std::move(r->msg), std::nullopt};
}

}  // namespace auth
