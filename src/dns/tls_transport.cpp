// DNS over TLS (RFC 7858) and over HTTPS (RFC 8484, POST of
// application/dns-message), one connection per exchange; the HTTPS one rides
// on the program's HTTP client.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "dns/framing.h"
#include "dns/message.h"
#include "dns/transport.h"
#include "httpclient/client.h"

namespace dns {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::Error;
using base::Result;
using base::Task;

namespace {

// Operations give their error code in a tuple instead of throwing, so each step below tests ec
// itself.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view dnsMessageType = "application/dns-message";
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// An expired stream deadline becomes the program's timeout error, so callers can tell it apart
// from other failures.
Error fromBeast(const boost::system::error_code& ec) {
  return ec == beast::error::timeout ? base::timeout() : Error::FromCode(ec);
}

// Why the server's certificate was refused, in OpenSSL's words ("hostname
// mismatch", "certificate has expired", "self-signed certificate"), as the
// HTTPS client says it, when that was the failure.
Error handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  // X509_V_OK means verification passed; the handshake then failed for another reason, and the
  // stream's error code is reported instead.
  const long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return Error::Format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  return fromBeast(ec);
}

// Built once per transport and shared by its exchanges. An empty caFile means the default verify
// paths; otherwise only the given file is trusted. TLS 1.2 is the lowest version allowed.
Result<std::shared_ptr<asio::ssl::context>> clientContext(const TLSOptions& o) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (o.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(o.caFile, ec);
  }
  if (ec) return Error::FromCode(ec).wrap("load trusted certificates");
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Connects and completes a handshake that checks the server's certificate
// against serverName; the stream's expiry bounds every step.
Task<Error> connectTLS(TLSStream& s, const net::Endpoint& server, const std::string& serverName,
                       base::TimePoint deadline) {
  // The writes and reads in talk go through this same stream, so this deadline bounds them too.
  beast::get_lowest_layer(s).expires_at(deadline);
  if (auto [ec] = co_await beast::get_lowest_layer(s).async_connect(net::toTCP(server), useTuple); ec) {
    co_return fromBeast(ec);
  }
  boost::system::error_code ec;
  // A failure here (ec set) means serverName is not an IP literal; that ec chooses both whether
  // SNI is sent and which kind of name is checked.
  asio::ip::make_address(serverName, ec);
  // Names go out as SNI; an IP literal is only checked against the
  // certificate.
  if (ec && !SSL_set_tlsext_host_name(s.native_handle(), serverName.c_str())) {
    co_return Error::New("cannot set the TLS server name");
  }
  s.set_verify_mode(asio::ssl::verify_peer);
  // OpenSSL checks the name itself, so a mismatch is reported as one.
  X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
  // A host name is checked with set1_host and an IP literal with set1_ip_asc; both return 1 on
  // success.
  const int named = ec ? X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0)
                       : X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  if (named != 1) co_return Error::New("cannot set the expected TLS server name");
  if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, useTuple); hec) {
    co_return handshakeError(s.native_handle(), hec);
  }
  co_return Error();
}

class TLSTransport final : public Transport {
 public:
  TLSTransport(net::Endpoint server, TLSOptions o, std::shared_ptr<asio::ssl::context> ctx)
      : server_(server), opts_(std::move(o)), ctx_(std::move(ctx)) {}

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    // A new stream is made for each exchange, and its socket is closed after talk whether talk
    // succeeded or not.
    TLSStream s(co_await asio::this_coro::executor, *ctx_);
    auto answer = co_await talk(s, query, deadline);
    beast::get_lowest_layer(s).close();
    co_return answer;
  }

 private:
  Task<Result<std::vector<std::uint8_t>>> talk(TLSStream& s, const std::vector<std::uint8_t>& query,
                                               base::TimePoint deadline) {
    if (auto err = co_await connectTLS(s, server_, opts_.serverName, deadline); err.failed()) co_return err;
    auto msg = framed(query);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), useTuple); ec) co_return fromBeast(ec);
    std::array<std::uint8_t, 2> len{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), useTuple); ec) co_return fromBeast(ec);
    // Each answer comes behind a two-byte big-endian length; for example, bytes 0x01 0x2C give 256
    // + 44 = 300 bytes, so an answer is never longer than 65535 bytes.
    const std::size_t size = std::size_t(len[0]) << 8 | len[1];
    // A zero length is refused as malformed instead of returning an empty answer.
    if (size == 0) co_return errMalformed();
    std::vector<std::uint8_t> answer(size);
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(answer), useTuple); ec) co_return fromBeast(ec);
    co_return answer;
  }

  net::Endpoint server_;
  TLSOptions opts_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

// Whether a Content-Type names the DNS message format. Media types match
// without regard to case and may carry parameters ("; charset=...") that say
// nothing about the body's format.
bool isDNSMessage(std::string_view contentType) {
  // Example: "Application/DNS-Message ; charset=x" is cut at the semicolon, its trailing space is
  // trimmed, and it then matches without regard to case.
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
    contentType.remove_suffix(1);
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t')) {
    contentType.remove_prefix(1);
  }
  return base::equalFold(contentType, dnsMessageType);
}

// The exchange goes to the bootstrap address while the certificate is
// checked against the configured server name.
class HTTPSTransport final : public Transport {
 public:
  HTTPSTransport(std::string url, net::Endpoint server, TLSOptions o, std::shared_ptr<const httpclient::Client> http)
      : url_(std::move(url)), server_(server), opts_(std::move(o)), http_(std::move(http)) {}

  bool zeroID() const override { return true; }

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    httpclient::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", std::string(dnsMessageType)}, {"Accept", std::string(dnsMessageType)}};
    req.body.assign(query.begin(), query.end());
    req.maxRedirects = 0;
    req.dialAddress = server_;
    req.serverName = opts_.serverName;
    if (deadline != base::noDeadline) {
      // The time left until the deadline becomes the timeout, but never less than one tick, so a
      // deadline that has already passed does not give a zero or negative timeout.
      req.timeout = std::max(deadline - base::Clock::now(), base::Duration(1));
    }
    std::vector<std::uint8_t> answer;
    httpclient::BodySink sink;
    // Status and content type are checked from the response head before any body piece reaches
    // write below.
    sink.start = [](const httpclient::Response& head) {
      if (head.status != 200) return Error::Format("DNS over HTTPS server answered with status {}", head.status);
      if (!isDNSMessage(head.header("Content-Type"))) {
        return Error::New("DNS over HTTPS answer is not application/dns-message");
      }
      return Error();
    };
    sink.write = [&answer](std::string_view piece) {
      // The running total, not each piece, is held to maxMessageSize; a piece that would pass the
      // limit is refused whole.
      if (answer.size() + piece.size() > maxMessageSize) return errAnswerTooLarge();
      answer.insert(answer.end(), piece.begin(), piece.end());
      return Error();
    };
    // The sink's write captures answer by reference, and answer lives in this frame until fetch
    // completes.
    auto r = co_await http_->fetch(std::move(req), std::move(sink));
    if (!r) co_return r.error();
    co_return answer;
  }

 private:
  std::string url_;
  net::Endpoint server_;
  TLSOptions opts_;
  std::shared_ptr<const httpclient::Client> http_;
};

}  // namespace

// Trust anchors are loaded here, so a bad caFile fails when the transport is created, not on its
// first exchange.
Result<std::unique_ptr<Transport>> newTLSTransport(net::Endpoint server, TLSOptions tls) {
  auto ctx = clientContext(tls);
  if (!ctx) return ctx.error();
  return std::unique_ptr<Transport>(std::make_unique<TLSTransport>(server, std::move(tls), std::move(*ctx)));
}

Result<std::unique_ptr<Transport>> newHTTPSTransport(std::string url, net::Endpoint server, TLSOptions tls) {
  // The URL is only checked for syntax here and is then sent as given; the server name is set on
  // each request.
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New(u.error().message());
  httpclient::TrustOptions trust;
  trust.caFile = tls.caFile;
  auto http = httpclient::Client::make(std::move(trust));
  if (!http) return http.error();
  return std::unique_ptr<Transport>(
      std::make_unique<HTTPSTransport>(std::move(url), server, std::move(tls), std::move(*http)));
}

}  // namespace dns
