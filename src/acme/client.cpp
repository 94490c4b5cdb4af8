/*
 * Runs the ACME exchange with a certificate authority over HTTPS. loadDirectory fetches and caches
 * the endpoint URLs, and post signs every request as a JWS with a fresh replay nonce. account
 * registers a key; obtain places an order, completes each authorization through the Solver,
 * finalizes it with a CSR and downloads the PEM chain. The cached directory and the nonce carried
 * from one response to the next request are shared by all calls. post reads dir_, so loadDirectory
 * must have succeeded first, which account and obtain ensure.
 */
#include "acme/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace acme {

namespace asio = boost::asio;
namespace json = boost::json;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr const char* joseJSON = "application/jose+json";
constexpr const char* userAgent = "velmoric-acme";
constexpr auto requestLimit = std::chrono::seconds(30);
// 4 << 20 caps a response body at 4 MiB.
constexpr std::uint64_t maxBody = 4 << 20;
// Payloads and key ids as the signing call takes them (no literals inside
// co_await expressions: g++ 12 miscompiles those).
const std::string postAsGet;
const std::string noKid;
// A request is sent at most 11 times: the first try plus 10 retries after badNonce errors.
constexpr int badNonceRetries = 10;
// poll gives up after three minutes and waits between 1 and 10 seconds between checks.
constexpr auto pollLimit = std::chrono::minutes(3);
constexpr auto minPoll = std::chrono::seconds(1);
constexpr auto maxPoll = std::chrono::seconds(10);

Result<json::object> parseObject(const std::string& body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // Valid JSON that is not an object counts as malformed.
  if (ec || !v.is_object()) return Error::Format("acme: malformed {}", what);
  return v.as_object();
}

std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // A missing key and a non-string value both give "", which callers treat as absent.
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A problem document (RFC 7807) as an error; its type, for deciding on a
// retry, is kept in the text.
Error problem(const HTTPResponse& r) {
  auto doc = parseObject(r.body, "error");
  // A body that is not a JSON object still yields an error carrying the status.
  if (!doc) return Error::Format("acme: unexpected status {}", r.status);
  std::string detail = text(*doc, "detail");
  std::string type = text(*doc, "type");
  return Error::Format("acme: {} ({}, status {})", detail.empty() ? "request refused" : detail, type, r.status);
}

bool isBadNonce(const HTTPResponse& r) {
  auto doc = parseObject(r.body, "error");
  return doc && text(*doc, "type") == "urn:ietf:params:acme:error:badNonce";
}

std::chrono::seconds retryAfter(const HTTPResponse& r) {
  std::string v = r.header("retry-after");
  std::chrono::seconds d = minPoll;
  // Only the delay-seconds form of Retry-After is read, and at most five digits keeps stoi in
  // range. A date or anything else falls back to 1 second, and "120" is clamped to 10.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) && v.size() < 6)
    d = std::chrono::seconds(std::stoi(v));
  return std::clamp(d, std::chrono::seconds(minPoll), std::chrono::seconds(maxPoll));
}

Task<void> sleepFor(std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into a result instead of an exception, so sleepFor returns
  // either way.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Client::Client(std::string directoryURL, std::string rootsFile) : directoryURL_(std::move(directoryURL)) {
  httpclient::TrustOptions trust;
  trust.extraCaFile = rootsFile;
  auto http = httpclient::Client::make(std::move(trust));
  if (http) {
    http_ = std::move(*http);
  } else {
    // The failure is kept and returned by every send, so a client with bad roots fails each
    // request instead of failing at construction.
    httpErr_ = http.error().wrap("load roots " + rootsFile);
  }
}

Task<Result<HTTPResponse>> Client::send(httpclient::Request req) {
  if (!http_) co_return httpErr_;
  // Plain HTTP URLs, including ones taken from server responses, are refused before any request is
  // made.
  if (!req.url.starts_with("https://")) co_return Error::New("not an https URL: " + req.url);
  req.headers.emplace_back("User-Agent", userAgent);
  req.timeout = requestLimit;
  req.maxRedirects = 0;
  req.bodyLimit = maxBody;
  co_return co_await http_->fetch(std::move(req));
}

namespace {

httpclient::Request request(std::string method, std::string url) {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

}  // namespace

Task<Error> Client::loadDirectory() {
  if (dir_) co_return Error{};
  auto req = request("GET", directoryURL_);
  auto r = co_await send(std::move(req));
  if (!r) co_return r.error().wrap("acme: directory " + directoryURL_);
  if (r->status != 200) co_return Error::Format("acme: directory {}: status {}", directoryURL_, r->status);
  auto doc = parseObject(r->body, "directory");
  if (!doc) co_return doc.error();
  auto d = std::make_unique<Directory>();
  d->newNonce = text(*doc, "newNonce");
  d->newAccount = text(*doc, "newAccount");
  d->newOrder = text(*doc, "newOrder");
  if (d->newNonce.empty() || d->newAccount.empty() || d->newOrder.empty())
    co_return Error::New("acme: directory lacks newNonce, newAccount or newOrder");
  dir_ = std::move(d);
  co_return Error{};
}

Task<Result<std::string>> Client::nonce() {
  // A nonce is used once: exchange empties the cache, so the next call fetches a fresh one from
  // newNonce unless a response refilled it.
  if (!nonce_.empty()) co_return std::exchange(nonce_, std::string());
  auto req = request("HEAD", dir_->newNonce);
  auto r = co_await send(std::move(req));
  if (!r) co_return r.error().wrap("acme: new nonce");
  std::string n = r->header("replay-nonce");
  if (n.empty()) co_return Error::Format("acme: new nonce: none given (status {})", r->status);
  co_return n;
}

Task<Result<HTTPResponse>> Client::post(const Key& key, const std::string& kid, const std::string& url,
                                        const std::string& payload) {
  for (int attempt = 0;; ++attempt) {
    auto n = co_await nonce();
    if (!n) co_return n.error();
    auto body = signJWS(key, kid, *n, url, payload);
    if (!body) co_return body.error();
    auto req = request("POST", url);
    req.headers.emplace_back("Content-Type", joseJSON);
    req.body = std::move(*body);
    auto r = co_await send(std::move(req));
    if (!r) co_return r.error();
    // Every response carries the next nonce, errors included.
    nonce_ = r->header("replay-nonce");
    if (r->status < 400) co_return r;
    // A badNonce error is retried with the nonce that response just supplied; other errors and
    // exhausted retries become the problem document's error.
    if (isBadNonce(*r) && attempt < badNonceRetries) continue;
    co_return problem(*r);
  }
}

Task<Result<Account>> Client::account(Key key, std::string email) {
  if (auto e = co_await loadDirectory(); e.failed()) co_return e;
  json::object req{{"termsOfServiceAgreed", true}};
  // An empty email registers the account without a contact.
  if (!email.empty()) req["contact"] = json::array{json::value("mailto:" + email)};
  auto r = co_await post(key, noKid, dir_->newAccount, json::serialize(req));
  if (!r) co_return r.error().wrap("acme: new account");
  // The Location header is the account URL, used as the key id of every later request.
  std::string url = r->header("location");
  if (url.empty()) co_return Error::New("acme: new account: no account URL");
  co_return Account{std::move(key), std::move(url)};
}

Task<Result<HTTPResponse>> Client::poll(const Account& account, const std::string& url) {
  auto deadline = std::chrono::steady_clock::now() + pollLimit;
  for (;;) {
    // An empty payload makes this a POST-as-GET fetch of the resource.
    auto r = co_await post(account.key, account.url, url, postAsGet);
    if (!r) co_return r;
    auto doc = parseObject(r->body, "status");
    if (!doc) co_return doc.error();
    std::string status = text(*doc, "status");
    // Any other status, valid or failed, is returned for the caller to check.
    if (status != "pending" && status != "processing") co_return r;
    if (std::chrono::steady_clock::now() >= deadline) co_return Error::Format("acme: still {}: {}", status, url);
    co_await sleepFor(retryAfter(*r));
  }
}

Task<Error> Client::authorize(const Account& account, const std::string& authzURL, Solver& solver) {
  auto r = co_await post(account.key, account.url, authzURL, postAsGet);
  if (!r) co_return r.error();
  auto authz = parseObject(r->body, "authorization");
  if (!authz) co_return authz.error();
  std::string status = text(*authz, "status");
  // An authorization already valid, e.g. from an earlier order, needs no challenge.
  if (status == "valid") co_return Error{};
  std::string domain;
  if (auto* id = authz->if_contains("identifier"); id && id->is_object()) domain = text(id->as_object(), "value");
  if (status != "pending") co_return Error::Format("acme: authorization for {} is {}", domain, status);

  // The enabled types the authority offers, ours preferred first. A type
  // whose responder cannot start (a port in use) gives way to the next.
  const json::value* list = authz->if_contains("challenges");
  std::vector<const json::object*> offered;
  // Candidates follow the solver's preference order, not the server's list order; challenges of
  // types the solver lacks are skipped.
  for (const auto& want : solver.types()) {
    for (std::size_t i = 0; list && list->is_array() && i < list->as_array().size(); ++i) {
      const json::value& c = list->as_array()[i];
      if (c.is_object() && text(c.as_object(), "type") == want) offered.push_back(&c.as_object());
    }
  }
  if (offered.empty()) co_return Error::Format("acme: no enabled challenge type offered for {}", domain);
  std::string keyAuth, type, token, challengeURL;
  Error presentErr;
  for (const json::object* chosen : offered) {
    type = text(*chosen, "type");
    token = text(*chosen, "token");
    challengeURL = text(*chosen, "url");
    // The token ends up in a URL path of the responder's: only the base64url
    // alphabet is accepted.
    if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }))
      co_return Error::Format("acme: bad challenge token for {}", domain);
    // The key authorization is the token, a dot and the account key's thumbprint, which the
    // responder serves.
    keyAuth = token + "." + account.key.thumbprint();
    presentErr = co_await solver.present(type, domain, token, keyAuth);
    if (presentErr.ok()) break;
    // A type that failed to present is cleaned up before the next is tried; if all fail, the last
    // error is returned.
    solver.cleanUp(type, domain, token);
    presentErr = presentErr.wrap("acme: " + type + " for " + domain);
  }
  if (presentErr.failed()) co_return presentErr;
  Error err;
  const std::string emptyObject = "{}";
  // Posting "{}" to the challenge URL tells the server to start validating; the authorization is
  // then polled until it leaves pending.
  if (auto c = co_await post(account.key, account.url, challengeURL, emptyObject); !c) {
    err = c.error();
  } else if (auto done = co_await poll(account, authzURL); !done) {
    err = done.error();
  } else if (auto doc = parseObject(done->body, "authorization"); !doc) {
    err = doc.error();
  } else if (std::string s = text(*doc, "status"); s != "valid") {
    std::string detail;
    if (auto* cs = doc->if_contains("challenges"); cs && cs->is_array()) {
      for (const auto& c : cs->as_array()) {
        // The error detail is taken from the challenge of the type that was presented.
        if (!c.is_object() || text(c.as_object(), "type") != type) continue;
        if (auto* e = c.as_object().if_contains("error"); e && e->is_object()) detail = text(e->as_object(), "detail");
      }
    }
    err = Error::Format("acme: {} for {} is {}{}{}", type, domain, s, detail.empty() ? "" : ": ", detail);
  }
  // Cleanup runs after validation whether it succeeded or not; type and token still name the
  // challenge that was presented.
  solver.cleanUp(type, domain, token);
  co_return err;
}

Task<Result<std::string>> Client::obtain(const Account& account, std::vector<std::string> names, const Key& certKey,
                                         Solver& solver) {
  if (auto e = co_await loadDirectory(); e.failed()) co_return e;
  json::array ids;
  // Each name becomes a dns identifier of the order.
  for (const auto& n : names) ids.push_back(json::object{{"type", "dns"}, {"value", n}});
  std::string orderRequest = json::serialize(json::object{{"identifiers", ids}});
  auto r = co_await post(account.key, account.url, dir_->newOrder, orderRequest);
  if (!r) co_return r.error().wrap("acme: new order");
  std::string orderURL = r->header("location");
  auto order = parseObject(r->body, "order");
  if (!order) co_return order.error();
  if (orderURL.empty()) co_return Error::New("acme: new order: no order URL");

  if (auto* authzs = order->if_contains("authorizations"); authzs && authzs->is_array()) {
    for (const auto& a : authzs->as_array()) {
      if (!a.is_string()) continue;
      // Authorizations run one after another, and the first failure ends the order attempt.
      if (auto e = co_await authorize(account, std::string(a.as_string()), solver); e.failed()) co_return e;
    }
  }

  auto csr = makeCSR(certKey, names);
  if (!csr) co_return csr.error();
  std::string finalizeURL = text(*order, "finalize");
  // The CSR is sent base64url-encoded in the finalize request.
  std::string finalizeRequest = json::serialize(json::object{{"csr", base64url(*csr)}});
  auto f = co_await post(account.key, account.url, finalizeURL, finalizeRequest);
  if (!f) co_return f.error().wrap("acme: finalize");
  // Finalizing can leave the order processing, so it is polled until it settles.
  auto done = co_await poll(account, orderURL);
  if (!done) co_return done.error();
  auto finished = parseObject(done->body, "order");
  if (!finished) co_return finished.error();
  if (text(*finished, "status") != "valid")
    co_return Error::Format("acme: order for {} is {}", names.front(), text(*finished, "status"));
  std::string certURL = text(*finished, "certificate");
  if (certURL.empty()) co_return Error::New("acme: order has no certificate");
  auto cert = co_await post(account.key, account.url, certURL, postAsGet);
  if (!cert) co_return cert.error().wrap("acme: certificate");
  // A body without a PEM certificate marker is rejected rather than returned.
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    co_return Error::New("acme: certificate: not a PEM chain");
  co_return std::move(cert->body);
}

}  // namespace acme
