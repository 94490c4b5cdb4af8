/*
 * Downloads a database file over HTTP or HTTPS and opens it. loadMMDBReader opens an existing file
 * and calls downloadMMDB only when the path does not exist. downloadMMDB repeats getOnce,
 * following redirects up to maxRedirects. getOnce parses the URL into a Target, dials each address
 * in turn, adds a verified TLS handshake for https, and lets fetch send one GET. fetch returns a
 * redirect's Location, or streams the body into a TempFile that is renamed onto the path only once
 * the whole body has arrived.
 */
#include "geoip/mmdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <cerrno>
#include <vector>

#include "base/random.h"
#include "net/resolver.h"
#include "utils/addr.h"

namespace cmd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using asio::ip::tcp;
using base::Error;

// Awaited operations return their error codes as tuples instead of throwing.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr int maxRedirects = 10;

// The message is prefixed with the operation and the path, as in "open <path>".
Error errnoError(std::string_view op, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category())).Wrap(fmt::format("{} {}", op, path));
}

// The download's temporary file, beside the database so the final rename
// stays on one file system. Removed unless committed.
class TempFile {
 public:
  // A random 16-hex-digit suffix with O_EXCL never reuses an existing file; only a name collision
  // (EEXIST) is retried, up to 8 times, and any other error stops at once.
  static base::Result<TempFile> create(const std::string& path) {
    int lastErr = EEXIST;
    for (int attempt = 0; attempt < 8 && lastErr == EEXIST; ++attempt) {
      std::string tmp = fmt::format("{}.{:016x}.tmp", path, processRandomSource().next());
      int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) return TempFile(fd, std::move(tmp), path);
      lastErr = errno;
    }
    // The error names the database path: that is what the user configured.
    return errnoError("open", path, lastErr);
  }

  // The moved-from object gets fd -1 and done_ true, so its destructor neither closes nor unlinks.
  TempFile(TempFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)), path_(std::move(o.path_)), done_(o.done_) {
    o.done_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;

  // Unless commit succeeded, the temporary file is removed, so a failed download leaves nothing
  // behind.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(tmp_.c_str());
  }

  // Loops over partial writes and retries after EINTR.
  Error write(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  // Makes the complete body the database file.
  Error commit() {
    // The data is flushed before the rename. fd_ is cleared before close, so the destructor never
    // closes it a second time.
    if (::fsync(fd_) != 0) return errnoError("sync", path_, errno);
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return errnoError("close", path_, errno);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return errnoError("rename", path_, errno);
    // done_ is set only after the rename, so any earlier failure leaves the unlink to the
    // destructor.
    done_ = true;
    return {};
  }

 private:
  TempFile(int fd, std::string tmp, std::string path) : fd_(fd), tmp_(std::move(tmp)), path_(std::move(path)) {}
  int fd_;
  std::string tmp_;
  std::string path_;
  bool done_ = false;
};

struct Target {
  bool tls = false;
  std::string host;  // name or address, without brackets
  std::uint16_t port = 0;
  std::string hostHeader;
  std::string requestTarget;
};

base::Result<Target> parseTarget(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error::Format("parse \"{}\": {}", url, parsed.error().message());
  urls::url_view u = *parsed;
  Target t;
  // Only http and https are accepted; any other scheme fails here.
  auto scheme = u.scheme_id();
  if (scheme == urls::scheme::https) {
    t.tls = true;
  } else if (scheme != urls::scheme::http) {
    return Error::Format("Get \"{}\": unsupported protocol scheme \"{}\"", url, u.scheme());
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
    // Other host types leave host empty and are rejected just below.
    default:
      break;
  }
  if (t.host.empty()) return Error::Format("Get \"{}\": no host in request URL", url);
  t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
  if (u.has_port() && t.port == 0) return Error::Format("Get \"{}\": invalid port \"{}\"", url, u.port());
  // The encoded host and port are used as written, brackets of an IPv6 literal included.
  t.hostHeader = u.encoded_host_and_port();
  t.requestTarget = u.encoded_target();
  // An empty target becomes "/", and "?q" becomes "/?q".
  if (t.requestTarget.empty() || t.requestTarget[0] != '/') t.requestTarget.insert(0, "/");
  return t;
}

base::Task<base::Result<tcp::socket>> dial(const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> addrs;
  // A literal address skips the resolver.
  if (auto ip = utils::parseIP(t.host)) {
    addrs.push_back(*ip);
  } else {
    auto r = co_await processResolver()->lookupIPAddr(t.host);
    if (!r) co_return r.error();
    for (const auto& a : *r) addrs.push_back(a.ip);
  }
  // Returned as is when the resolver yields no addresses.
  Error last = Error::New("no address");
  // Addresses are tried in order and the first connection wins; on failure, only the last
  // attempt's error is reported.
  for (const auto& a : addrs) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(a, t.port), useTuple);
    if (!ec) co_return std::move(s);
    last = Error::FromCode(ec).Wrap(fmt::format("dial tcp {}", net::joinHostPort(a.to_string(), t.port)));
  }
  co_return last;
}

// One request. Returns the Location of a redirect, or "" once the body is
// stored at path.
template <class Stream>
base::Task<base::Result<std::string>> fetch(Stream& s, const Target& t, const std::string& url,
                                            const std::string& path) {
  auto netErr = [&](const boost::system::error_code& ec) {
    return Error::FromCode(ec).Wrap(fmt::format("Get \"{}\"", url));
  };
  // 11 selects HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, t.requestTarget, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::user_agent, "velmoric");
  auto [wec, wn] = co_await http::async_write(s, req, useTuple);
  if (wec) co_return netErr(wec);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // buffer_body lets the body land in the caller's chunk; removing the limit lets a file of any
  // size through.
  p.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, useTuple);
  if (hec) co_return netErr(hec);
  const auto& res = p.get();
  unsigned status = res.result_int();
  // A redirect without a Location falls through to the status check and fails there as a non-2xx
  // status.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto loc = res[http::field::location];
    if (!loc.empty()) co_return std::string(loc);
  }
  if (status < 200 || status > 299) {
    co_return Error::Format("Get \"{}\": bad status {} {}", url, status, std::string_view(res.reason()));
  }

  // The temporary file is created only after a 2xx header, so redirects and error responses create
  // none.
  auto file = TempFile::create(path);
  if (!file) co_return file.error();
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    // Each pass points the body at the whole chunk; afterwards body().size is the unused part, so
    // the bytes read are chunk.size() minus it. need_buffer only means the chunk is full.
    auto [ec, n] = co_await http::async_read(s, buf, p, useTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return netErr(ec);
    if (auto err = file->write(chunk.data(), chunk.size() - p.get().body().size)) co_return err;
  }
  // Reached only once the parser has seen the whole body.
  if (auto err = file->commit()) co_return err;
  co_return std::string();
}

base::Task<base::Result<std::string>> getOnce(const std::string& url, const std::string& path) {
  auto t = parseTarget(url);
  if (!t) co_return t.error();
  auto sock = co_await dial(*t);
  if (!sock) co_return sock.error().Wrap(fmt::format("Get \"{}\"", url));
  beast::tcp_stream stream(std::move(*sock));
  // Plain http uses the TCP stream directly.
  if (!t->tls) co_return co_await fetch(stream, *t, url, path);

  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  // Verification uses the system trust store.
  ctx.set_default_verify_paths(ec);
  if (ec) co_return Error::FromCode(ec).Wrap("load system trust store");
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), ctx);
  // SNI is sent only for host names, never for address literals; the certificate is then checked
  // against t.host.
  if (!utils::parseIP(t->host)) SSL_set_tlsext_host_name(tls.native_handle(), t->host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(t->host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, useTuple);
  if (hec) co_return Error::FromCode(hec).Wrap(fmt::format("Get \"{}\"", url));
  co_return co_await fetch(tls, *t, url, path);
}

}  // namespace

base::Task<Error> downloadMMDB(std::string path, std::string url) {
  std::string current = std::move(url);
  // Ten redirects are followed; an eleventh is reported with its Location as the error.
  for (int redirects = 0;; ++redirects) {
    auto r = co_await getOnce(current, path);
    if (!r) co_return r.error();
    // An empty result means the body is stored at path.
    if (r->empty()) co_return Error{};
    if (redirects == maxRedirects) co_return Error::Format("Get \"{}\": stopped after {} redirects", *r, maxRedirects);
    auto ref = urls::parse_uri_reference(*r);
    if (!ref) co_return Error::Format("Get \"{}\": failed to parse Location header \"{}\"", current, *r);
    urls::url next;
    // A relative Location is resolved against the URL just fetched.
    auto resolved = urls::resolve(urls::url_view(current), *ref, next);
    if (!resolved) co_return Error::Format("Get \"{}\": bad Location header \"{}\"", current, *r);
    current = std::string(next.buffer());
  }
}

base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> loadMMDBReader(std::string path, std::string url,
                                                                              InfoLogFunc logInfo) {
  struct stat st {};
  // Any existing path is opened directly; only ENOENT leads to a download, and other stat errors
  // are returned.
  if (::stat(path.c_str(), &st) == 0) co_return geoip::Reader::open(path);
  int e = errno;
  if (e != ENOENT) co_return errnoError("stat", path, e);
  if (logInfo) logInfo("GeoLite2 database not found, downloading...", {});
  if (auto err = co_await downloadMMDB(path, std::move(url))) co_return err;
  if (logInfo) logInfo("GeoLite2 database downloaded", {{"file", path}});
  // The file appears at path only through the rename in commit, so this opens a complete download.
  co_return geoip::Reader::open(path);
}

}  // namespace cmd
