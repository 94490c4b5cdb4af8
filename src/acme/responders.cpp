/*
 * Answers ACME challenges for the Solver interface. present() records an HTTP-01 key authorization
 * or builds a TLS-ALPN-01 certificate under mu, then starts the listener of that kind on the
 * strand unless one is open; cleanUp() forgets the entry and closes the listener once nothing of
 * its kind remains. Each accept loop spawns one task per connection into the shared group, each
 * watched by a ten-second timer that closes its socket; serveHTTP looks up the token, while a TLS
 * handshake picks its protocol in selectALPN and its certificate in selectCertificate.
 */
#include "acme/responders.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "acme/crypto.h"
#include "base/run_on.h"
#include "base/task_group.h"
#include "net/accept_backoff.h"

namespace acme {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using base::Task;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view challengePath = "/.well-known/acme-challenge/";
constexpr std::string_view alpnProtocol = "acme-tls/1";
constexpr auto connectionLimit = std::chrono::seconds(10);

// ASCII-only case folding; alpnCerts keys are stored and looked up through it, so domain matching
// ignores case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A listener on every local address (both families where the system allows).
base::Result<tcp::acceptor> listenAll(const asio::any_io_executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor a(ex);
  // IPv6 is tried first with v6_only off, so one socket also takes IPv4-mapped connections; when
  // that open or bind fails, the acceptor is closed and IPv4 alone is tried. The error returned is
  // that of the last attempt.
  for (bool v6 : {true, false}) {
    a.close(ec);
    ec.clear();
    tcp::endpoint ep(v6 ? tcp::v6() : tcp::v4(), port);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    if (v6) a.set_option(asio::ip::v6_only(false), ec);
    // Option failures do not end an attempt: bind overwrites ec, so only bind and listen decide.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return a;
  }
  return Error::FromCode(ec).wrap("listen on port " + std::to_string(port));
}

}  // namespace

struct Responders::State : std::enable_shared_from_this<Responders::State> {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  // Closes the socket when the connection takes too long.
  struct Guarded {
    explicit Guarded(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {
      timer.expires_after(connectionLimit);
    }
    tcp::socket socket;
    asio::steady_timer timer;
  };

  static void armTimer(const std::shared_ptr<Guarded>& g) {
    // The handler holds g until the wait ends; a cancelled wait leaves the socket open, so a
    // connection that finishes normally only has to cancel the timer.
    g->timer.async_wait([g](boost::system::error_code ec) {
      if (!ec) g->socket.close(ec);
    });
  }

  struct AlpnCert {
    std::shared_ptr<X509> cert;
    Key key;
  };

  asio::strand<asio::any_io_executor> strand;
  std::mutex mu;
  std::map<std::string, std::string> tokens;  // HTTP-01: token to key authorization
  std::map<std::string, AlpnCert> alpnCerts;  // TLS-ALPN-01: domain to certificate
  std::shared_ptr<tcp::acceptor> httpListener;
  std::shared_ptr<tcp::acceptor> tlsListener;
  std::unique_ptr<asio::ssl::context> tlsContext;
  // The accept loops and the connections they answer, all on the strand.
  base::TaskGroup tasks;

  // An unknown token gives the empty string, which serveHTTP answers with 404.
  std::string keyAuthorization(std::string_view token) {
    std::lock_guard lock(mu);
    auto it = tokens.find(std::string(token));
    return it == tokens.end() ? std::string() : it->second;
  }

  std::optional<AlpnCert> alpnCert(const std::string& domain) {
    std::lock_guard lock(mu);
    auto it = alpnCerts.find(lower(domain));
    if (it == alpnCerts.end()) return std::nullopt;
    return it->second;
  }

  // Ends when the listener is closed. Running out of descriptors only
  // pauses it; an error that is neither closes the listener, so that the
  // next challenge opens a new one.
  static Task<void> serveListener(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a, bool tls) {
    // Each accepted socket gets its own guard and task; if the group no longer takes tasks, the
    // connection is closed at once instead of being left open.
    std::function<void(tcp::socket)> onConn = [&self, tls](tcp::socket sock) {
      auto g = std::make_shared<Guarded>(std::move(sock));
      armTimer(g);
      // Its operations end when the socket closes, as they do on the time-out.
      auto closeConn = [g] {
        boost::system::error_code ignored;
        g->socket.close(ignored);
        g->timer.cancel();
      };
      auto serve = tls ? serveTLS(self, g) : serveHTTP(self, g);
      if (!self->tasks.spawn(g->socket.get_executor(), std::move(serve), closeConn)) closeConn();
    };
    co_await net::acceptLoop(*a, std::move(onConn));
    boost::system::error_code ignored;
    a->close(ignored);
  }

  static Task<void> serveHTTP(std::shared_ptr<State> self, std::shared_ptr<Guarded> g) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    // Requests whose headers exceed 8192 bytes fail to parse and the connection is dropped without
    // an answer.
    parser.header_limit(8192);
    auto [rerr, rn] = co_await http::async_read(g->socket, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return;
    const auto& req = parser.get();
    http::response<http::string_body> res{http::status::not_found, req.version()};
    std::string_view target = req.target();
    // Only a GET whose target starts with the challenge path is looked up, and the rest of the
    // target, query included, is the token; anything else gets 404.
    if (req.method() == http::verb::get && target.substr(0, challengePath.size()) == challengePath) {
      std::string keyAuth = self->keyAuthorization(target.substr(challengePath.size()));
      if (!keyAuth.empty()) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/plain");
        res.body() = keyAuth;
      }
    }
    // One request per connection: no keep-alive, then both directions are shut down and the timer
    // cancelled so the guard can be released.
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(g->socket, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    g->socket.shutdown(tcp::socket::shutdown_both, ec);
    g->timer.cancel();
  }

  static Task<void> serveTLS(std::shared_ptr<State> self, std::shared_ptr<Guarded> g) {
    asio::ssl::stream<tcp::socket&> stream(g->socket, *self->tlsContext);
    auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // The validation ends with the handshake; the peer closes.
    if (!herr) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    g->timer.cancel();
  }

  // Only "acme-tls/1" is spoken here.
  static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    // in is the client's list in wire format: a length byte followed by that many bytes, repeated.
    // Example: a 10-byte entry followed by a 2-byte one spans 14 bytes, and i goes 0, then 11,
    // then 14. An entry whose length runs past inlen ends the scan.
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == alpnProtocol) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    // No match is a fatal alert, so a client that does not offer acme-tls/1 cannot complete the
    // handshake.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // Serves the certificate of the domain the validation server names; a
  // handshake for any other name fails.
  static int selectCertificate(SSL* ssl, void* arg) {
    auto* self = static_cast<State*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // Returning 0 aborts the handshake: without a server name, for a name with no presented
    // challenge, or when the certificate or key cannot be installed.
    if (!name) return 0;
    auto c = self->alpnCert(name);
    if (!c) return 0;
    return SSL_use_certificate(ssl, c->cert.get()) == 1 && SSL_use_PrivateKey(ssl, c->key.get()) == 1 ? 1 : 0;
  }

  // Runs on the strand, which also closes listeners.
  static Task<Error> startListener(std::shared_ptr<State> s, bool http, int port) {
    auto& slot = http ? s->httpListener : s->tlsListener;
    // A listener already open is reused, so several challenges of one kind share it.
    if (slot && slot->is_open()) co_return Error{};
    if (!http) s->startTLSContext();
    // The acceptor is bound to the strand, so its accept loop and the closes in cleanUp and the
    // destructor run on one executor.
    auto a = listenAll(s->strand, static_cast<std::uint16_t>(port));
    if (!a) co_return a.error();
    auto listener = std::make_shared<tcp::acceptor>(std::move(*a));
    auto closeListener = [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    };
    // A refused spawn means the group has been stopped: the new listener is closed and the caller
    // gets operation_aborted. The slot is filled only after the spawn succeeds.
    if (!s->tasks.spawn(s->strand, serveListener(s, listener, !http), closeListener)) {
      closeListener();
      co_return Error::FromCode(asio::error::operation_aborted);
    }
    slot = std::move(listener);
    co_return Error{};
  }

  Error startTLSContext() {
    if (tlsContext) return {};
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    // TLS 1.2 is the floor. The cert callback gets this State as a raw pointer; the context
    // belongs to the State, so it cannot outlive it.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
    SSL_CTX_set_cert_cb(native, selectCertificate, this);
    tlsContext = std::move(ctx);
    return {};
  }
};

Responders::Responders(asio::any_io_executor ex, ResponderOptions opts)
    : opts_(opts), state_(std::make_shared<State>(std::move(ex))) {}

Responders::~Responders() {
  auto s = state_;
  // The copied shared pointer keeps State alive until the posted closes run on the strand, after
  // the Responders object itself is gone.
  asio::post(s->strand, [s] {
    boost::system::error_code ec;
    if (s->httpListener) s->httpListener->close(ec);
    if (s->tlsListener) s->tlsListener->close(ec);
  });
}

void Responders::stop() { state_->tasks.stop(); }

std::vector<std::string> Responders::types() const {
  std::vector<std::string> out;
  if (!opts_.disableHTTP) out.push_back(http01);
  if (!opts_.disableTLSALPN) out.push_back(tlsALPN01);
  return out;
}

Task<Error> Responders::present(const std::string& type, const std::string& domain, const std::string& token,
                                const std::string& keyAuthorization) {
  auto s = state_;
  bool http = type == http01;
  if (!http) {
    // A fresh key per challenge; the PEM from alpnChallengeCertificate is parsed back into an X509
    // that selectCertificate can install.
    auto key = Key::generate();
    if (!key) co_return key.error();
    auto pem = alpnChallengeCertificate(*key, domain, keyAuthorization);
    if (!pem) co_return pem.error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    std::shared_ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) co_return Error::New("challenge certificate unreadable");
    std::lock_guard lock(s->mu);
    s->alpnCerts[lower(domain)] = State::AlpnCert{std::move(cert), std::move(*key)};
  } else {
    std::lock_guard lock(s->mu);
    // A repeated token overwrites its key authorization. The entry is recorded before the listener
    // starts, so a validation arriving at once finds it.
    s->tokens[token] = keyAuthorization;
  }
  // A zero alternative port means the standard one: altHTTPPort 0 listens on 80, 5002 on 5002;
  // likewise 443 for TLS-ALPN.
  int port = http ? (opts_.altHTTPPort ? opts_.altHTTPPort : 80) : (opts_.altTLSALPNPort ? opts_.altTLSALPNPort : 443);
  // The listener is started on the strand that also closes it.
  co_return co_await base::runOn(s->strand, State::startListener(s, http, port));
}

void Responders::cleanUp(const std::string& type, const std::string& domain, const std::string& token) {
  auto s = state_;
  bool http = type == http01;
  bool idle;
  {
    std::lock_guard lock(s->mu);
    if (http) {
      s->tokens.erase(token);
      idle = s->tokens.empty();
    } else {
      s->alpnCerts.erase(lower(domain));
      idle = s->alpnCerts.empty();
    }
  }
  if (!idle) return;
  // Once no challenge of this kind remains, the listener is closed on the strand, which ends its
  // accept loop, and the slot is cleared so the next present() opens a new one.
  asio::post(s->strand, [s, http] {
    auto& slot = http ? s->httpListener : s->tlsListener;
    boost::system::error_code ec;
    if (slot) slot->close(ec);
    slot.reset();
  });
}

}  // namespace acme
