// DNS over TLS (RFC 7858) and over HTTPS (RFC 8484, POST of
// application/dns-message), one connection per exchange.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <array>

#include "dns/framing.h"
#include "dns/message.h"
#include "dns/transport.h"

namespace dns {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Error fromBeast(const boost::system::error_code& ec) {
  return ec == beast::error::timeout ? base::timeout() : Error::FromCode(ec);
}

Result<std::shared_ptr<asio::ssl::context>> clientContext(const TlsOptions& o, const char* alpn) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (o.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(o.caFile, ec);
  }
  if (ec) return Error::FromCode(ec).Wrap("load trusted certificates");
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (alpn) {
    std::string wire(1, char(std::strlen(alpn)));
    wire += alpn;
    SSL_CTX_set_alpn_protos(ctx->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return ctx;
}

// Connects and completes a handshake that checks the server's certificate
// against serverName; the stream's expiry bounds every step.
Task<Error> connectTls(TlsStream& s, const net::Endpoint& server, const std::string& serverName,
                       base::TimePoint deadline) {
  beast::get_lowest_layer(s).expires_at(deadline);
  if (auto [ec] = co_await beast::get_lowest_layer(s).async_connect(net::toTcp(server), useTuple); ec) {
    co_return fromBeast(ec);
  }
  boost::system::error_code ec;
  asio::ip::make_address(serverName, ec);
  // Names go out as SNI; an IP literal is only checked against the
  // certificate.
  if (ec && !SSL_set_tlsext_host_name(s.native_handle(), serverName.c_str())) {
    co_return Error::New("cannot set the TLS server name");
  }
  s.set_verify_mode(asio::ssl::verify_peer);
  s.set_verify_callback(asio::ssl::host_name_verification(serverName));
  if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, useTuple); hec) {
    co_return fromBeast(hec);
  }
  co_return Error();
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(net::Endpoint server, TlsOptions o, std::shared_ptr<asio::ssl::context> ctx)
      : server_(server), opts_(std::move(o)), ctx_(std::move(ctx)) {}

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    TlsStream s(co_await asio::this_coro::executor, *ctx_);
    auto answer = co_await talk(s, query, deadline);
    beast::get_lowest_layer(s).close();
    co_return answer;
  }

 private:
  Task<Result<std::vector<std::uint8_t>>> talk(TlsStream& s, const std::vector<std::uint8_t>& query,
                                               base::TimePoint deadline) {
    if (auto err = co_await connectTls(s, server_, opts_.serverName, deadline)) co_return err;
    auto msg = framed(query);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), useTuple); ec) co_return fromBeast(ec);
    std::array<std::uint8_t, 2> len{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), useTuple); ec) co_return fromBeast(ec);
    const std::size_t size = std::size_t(len[0]) << 8 | len[1];
    if (size == 0) co_return errMalformed();
    std::vector<std::uint8_t> answer(size);
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(answer), useTuple); ec) co_return fromBeast(ec);
    co_return answer;
  }

  net::Endpoint server_;
  TlsOptions opts_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

class HttpsTransport final : public Transport {
 public:
  HttpsTransport(net::Endpoint server, TlsOptions o, std::shared_ptr<asio::ssl::context> ctx, std::string hostHeader,
                 std::string target)
      : server_(server),
        opts_(std::move(o)),
        ctx_(std::move(ctx)),
        hostHeader_(std::move(hostHeader)),
        target_(std::move(target)) {}

  bool zeroID() const override { return true; }

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    TlsStream s(co_await asio::this_coro::executor, *ctx_);
    auto answer = co_await talk(s, query, deadline);
    beast::get_lowest_layer(s).close();
    co_return answer;
  }

 private:
  Task<Result<std::vector<std::uint8_t>>> talk(TlsStream& s, const std::vector<std::uint8_t>& query,
                                               base::TimePoint deadline) {
    if (auto err = co_await connectTls(s, server_, opts_.serverName, deadline)) co_return err;
    http::request<http::string_body> req{http::verb::post, target_, 11};
    req.set(http::field::host, hostHeader_);
    req.set(http::field::content_type, "application/dns-message");
    req.set(http::field::accept, "application/dns-message");
    req.body().assign(query.begin(), query.end());
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(s, req, useTuple); ec) co_return fromBeast(ec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(maxMessageSize);
    if (auto [ec, n] = co_await http::async_read(s, buf, p, useTuple); ec) {
      if (ec == http::error::body_limit) co_return errAnswerTooLarge();
      co_return fromBeast(ec);
    }
    const auto& res = p.get();
    if (res.result() != http::status::ok) {
      co_return Error::Format("DNS over HTTPS server answered with status {}", res.result_int());
    }
    if (res[http::field::content_type] != "application/dns-message") {
      co_return Error::New("DNS over HTTPS answer is not application/dns-message");
    }
    const auto& body = res.body();
    co_return std::vector<std::uint8_t>(body.begin(), body.end());
  }

  net::Endpoint server_;
  TlsOptions opts_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::string hostHeader_, target_;
};

}  // namespace

const Error& errAnswerTooLarge() {
  static const Error e = Error::New("DNS answer too large");
  return e;
}

Result<std::unique_ptr<Transport>> newTlsTransport(net::Endpoint server, TlsOptions tls) {
  auto ctx = clientContext(tls, nullptr);
  if (!ctx) return ctx.error();
  return std::unique_ptr<Transport>(std::make_unique<TlsTransport>(server, std::move(tls), std::move(*ctx)));
}

Result<std::unique_ptr<Transport>> newHttpsTransport(std::string url, net::Endpoint server, TlsOptions tls) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New(u.error().message());
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  auto ctx = clientContext(tls, "http/1.1");
  if (!ctx) return ctx.error();
  return std::unique_ptr<Transport>(std::make_unique<HttpsTransport>(
      server, std::move(tls), std::move(*ctx), std::string(u->encoded_host_and_port()), std::move(target)));
}

}  // namespace dns
