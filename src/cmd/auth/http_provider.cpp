/*
 * Asks an HTTP service to authenticate each client. make() builds one shared httpclient::Client
 * from the CA file and keeps the time-out for every request. auth() POSTs the JSON made by
 * encodeAuthRequest and streams the answer into a capped buffer through a BodySink. Only a 200
 * answer's body is read, and decodeAuthResponse turns it into ok and msg. Every failure refuses
 * the client with internalErrorMsg and carries a Failure record for the log.
 */
#include "cmd/auth/http_provider.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <optional>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/local_frames.h"
#include "cmd/auth/detail.h"
#include "httpclient/client.h"

namespace auth {

using base::Error;
using base::Result;
using base::Task;

namespace {

// A verdict and a message for the client: an answer longer than this is no
// answer, and it is not held in memory.
constexpr std::size_t maxAuthResponse = 4096;

}  // namespace

// Shared by all checks; the time-out is applied to each request rather than to the client.
struct HTTPAuthProvider::Impl {
  std::shared_ptr<const httpclient::Client> client;
  base::Duration timeout;
};

HTTPAuthProvider::HTTPAuthProvider(std::unique_ptr<Impl> impl, std::string url)
    : impl_(std::move(impl)), url_(std::move(url)) {}
HTTPAuthProvider::~HTTPAuthProvider() = default;

Result<std::shared_ptr<HTTPAuthProvider>> HTTPAuthProvider::make(HTTPClient client, std::string url) {
  // Only caFile configures the client itself; the time-out is stored in Impl and set on each
  // request.
  auto c = httpclient::Client::make({.caFile = client.caFile});
  if (!c) return c.error();
  auto im = std::make_unique<Impl>();
  im->client = std::move(*c);
  im->timeout = client.timeout;
  return std::make_shared<HTTPAuthProvider>(std::move(im), std::move(url));
}

namespace detail {

std::string encodeAuthRequest(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                              std::uint64_t recv) {
  boost::json::object o;
  o["addr"] = net::toString(addr);
  o["payload"] = base::base64Encode(payload);
  o["send"] = send;
  o["recv"] = recv;
  return boost::json::serialize(o);
}

Result<AuthResponse> decodeAuthResponse(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return Error::FromCode(ec);
  AuthResponse r;
  // A literal null body decodes to ok=false with an empty message.
  if (v.is_null()) return r;
  if (!v.is_object())
    return Error::Format("cannot decode a JSON {} as an authentication response", to_string(v.kind()));
  // Member names match in any letter case, as the services written for this
  // protocol expect; null leaves a member unset.
  for (const auto& kv : v.as_object()) {
    if (base::equalFold(kv.key(), "ok")) {
      if (kv.value().is_bool()) {
        r.ok = kv.value().as_bool();
      } else if (!kv.value().is_null()) {
        return Error::Format("cannot decode a JSON {} as the member \"ok\"", to_string(kv.value().kind()));
      }
    } else if (base::equalFold(kv.key(), "msg")) {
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

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Verdict> HTTPAuthProvider::auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload,
                                     std::uint64_t send, std::uint64_t recv) const {
  // record is the log message; code carries the HTTP status when the refusal came from a non-200
  // answer.
  auto fail = [](std::string record, Error e, std::optional<unsigned> code = std::nullopt) {
    return Verdict{false, std::string(internalErrorMsg), Failure{std::move(record), std::move(e), code}};
  };
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = detail::encodeAuthRequest(addr, payload, send, recv);
  req.timeout = impl_->timeout;
  // No redirects are followed, so a 3xx answer reaches the status check below as a non-200 status.
  req.maxRedirects = 0;
  // The query may carry the service's own credentials (a token).
  req.queryInErrors = false;

  // Only a 200 answer's body is read; the head alone decides the others.
  static const Error notRead = Error::New("answer not read");
  std::optional<unsigned> status;
  std::string body;
  httpclient::BodySink sink;
  // The status is stored before deciding, so after fetch fails the code can tell a non-200 answer
  // from a request that never got a head.
  sink.start = [&](const httpclient::Response& head) {
    status = head.status;
    return head.status == 200 ? Error() : notRead;
  };
  sink.write = [&](std::string_view piece) {
    // Written as a subtraction because body.size() never exceeds maxAuthResponse, so nothing can
    // overflow. With 4000 bytes held, a 200-byte piece exceeds the 96 left and fails the fetch.
    if (piece.size() > maxAuthResponse - body.size()) {
      return Error::Format("auth response larger than {} bytes", maxAuthResponse);
    }
    body.append(piece);
    return Error();
  };
  // The local copy keeps the client alive across the co_await, even if the provider's Impl goes
  // away.
  auto client = impl_->client;
  auto r = co_await client->fetch(std::move(req), std::move(sink));
  // No status means the head never arrived: connection, TLS or request failure.
  if (!r && !status) co_return fail("Failed to send auth request", r.error());
  // A non-200 answer is logged with its code and an empty Error, since sink.start made fetch fail
  // on purpose.
  if (*status != 200) co_return fail("Invalid status code from auth server", Error(), *status);
  // After a 200 head, fetch can still fail while the body is read, including when it passes
  // maxAuthResponse.
  if (!r) co_return fail("Failed to read auth response", r.error());
  auto decoded = detail::decodeAuthResponse(body);
  if (!decoded) co_return fail("Failed to unmarshal auth response", decoded.error());
  co_return Verdict{decoded->ok, std::move(decoded->msg), std::nullopt};
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace auth
