#include "cmd/update.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/build_info.h"
#include "logging/logger.h"
#include "net/resolver.h"
#include "utils/addr.h"

namespace cmd {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using tcp = asio::ip::tcp;

constexpr int maxRedirects = 10;

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// State shared by the exchange and its watchdog.
struct Exchange {
  explicit Exchange(asio::io_context& ioc) : socket(ioc) {}
  tcp::socket socket;
  bool finished = false;
};

Error fromCode(const boost::system::error_code& ec, std::string_view what) {
  return Error::FromCode(ec).Wrap(std::string(what));
}

template <class Stream>
base::Task<base::Result<Answer>> request(Stream& stream, const boost::urls::url_view& url) {
  std::string target = url.encoded_target().empty() ? "/" : std::string(url.encoded_target());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, std::string(url.encoded_host_and_port()));
  // The release service refuses requests without a user agent.
  req.set(http::field::user_agent, fmt::format("velmoric/{}", appVersion));
  auto [werr, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (werr) co_return fromCode(werr, "write request");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  auto [rerr, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return fromCode(rerr, "read response");
  auto& res = parser.get();
  co_return Answer{res.result_int(), std::string(res[http::field::location]), std::move(res.body())};
}

base::Task<base::Result<Answer>> get(std::shared_ptr<Exchange> ex, boost::urls::url url) {
  bool tls = url.scheme_id() == boost::urls::scheme::https;
  if (!tls && url.scheme_id() != boost::urls::scheme::http) co_return Error::New("unsupported protocol scheme");
  std::string host(url.host_address());
  std::uint16_t port = url.has_port() ? url.port_number() : (tls ? 443 : 80);

  std::vector<net::IPAddr> addrs;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = utils::parseIP(host)) {
    addrs.push_back({*ip, ""});
  } else {
    auto looked = co_await processResolver()->lookupIPAddr(host);
    if (!looked) co_return looked.error();
    addrs = std::move(*looked);
  }
  boost::system::error_code connectErr = asio::error::host_not_found;
  for (const auto& a : addrs) {
    if (ex->finished) co_return base::timeout();
    ex->socket.close();
    auto [err] = co_await ex->socket.async_connect(tcp::endpoint(a.ip, port), asio::as_tuple(asio::use_awaitable));
    connectErr = err;
    if (!err) break;
  }
  if (connectErr) co_return fromCode(connectErr, "dial " + host);

  if (!tls) co_return co_await request(ex->socket, url);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket&> stream(ex->socket, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (herr) co_return fromCode(herr, "TLS handshake");
  co_return co_await request(stream, url);
}

base::Task<base::Result<Answer>> getFollowingRedirects(std::shared_ptr<Exchange> ex, std::string address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) co_return Error::New("invalid update address " + address);
  boost::urls::url url(*parsed);
  for (int hop = 0;; ++hop) {
    auto answer = co_await get(ex, url);
    if (!answer) co_return answer;
    unsigned s = answer->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || answer->location.empty()) co_return answer;
    if (hop + 1 >= maxRedirects) co_return Error::Format("stopped after {} redirects", maxRedirects);
    auto ref = boost::urls::parse_uri_reference(answer->location);
    if (!ref) co_return Error::New("invalid redirect location");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(url, *ref, next); r.has_error())
      co_return Error::New("invalid redirect location");
    url = std::move(next);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<releaseInfo> decodeRelease(const std::string& body) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec) return Error::FromCode(ec).Wrap("decode release");
  if (!doc.is_object()) return Error::New("decode release: not an object");
  releaseInfo info;
  std::pair<const char*, std::string*> fields[] = {{"html_url", &info.URL},
                                                   {"tag_name", &info.TagName},
                                                   {"created_at", &info.CreatedAt},
                                                   {"published_at", &info.PublishedAt}};
  for (const auto& [key, value] : doc.get_object()) {
    for (auto& [name, out] : fields) {
      if (lower(key) != name || value.is_null()) continue;
      if (!value.is_string()) return Error::Format("decode release: {} is not a string", name);
      *out = std::string(value.get_string());
    }
  }
  return info;
}

}  // namespace

std::string updateURL() {
  const char* v = std::getenv("VELMORIC_UPDATE_URL");
  if (v && *v) return v;
  return std::string(defaultUpdateURL);
}

base::Result<releaseInfo> fetchLatestRelease(const std::string& url, std::chrono::steady_clock::duration timeout) {
  asio::io_context ioc;
  auto ex = std::make_shared<Exchange>(ioc);
  std::optional<base::Result<Answer>> result;
  asio::steady_timer watchdog(ioc, timeout);
  auto finish = [&](base::Result<Answer> r) {
    if (ex->finished) return;
    ex->finished = true;
    watchdog.cancel();
    result = std::move(r);
  };
  asio::co_spawn(
      ioc, [&]() -> base::Task<void> { finish(co_await getFollowingRedirects(ex, url)); },
      [&](std::exception_ptr e) {
        if (e) finish(Error::New("update check failed"));
      });
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec || ex->finished) return;
    ex->finished = true;
    result = base::timeout();
    ex->socket.close();
  });
  // Runs until every operation has ended, a lookup that outlives the time
  // limit included: its completion must find this context still alive.
  ioc.run();
  if (!result) return Error::New("update check failed");
  if (!*result) return result->error();
  const Answer& a = **result;
  if (a.status < 200 || a.status > 299) return Error::Format("unexpected status {}", a.status);
  return decodeRelease(a.body);
}

void checkUpdate(const std::string& url, std::chrono::steady_clock::duration timeout) {
  auto info = fetchLatestRelease(url, timeout);
  if (!info) return;
  if (info->TagName != appVersion) {
    processLogger().info("New version available", {{"version", info->TagName}, {"url", info->URL}});
  }
}

void startUpdateCheck() {
  std::thread([] { checkUpdate(updateURL()); }).detach();
}

}  // namespace cmd
