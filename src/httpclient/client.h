// The program's one HTTP/1.1 client (plain HTTP and HTTPS): the update
// check, the country-database download, the HTTP authentication service, the
// ACME client and DNS over HTTPS use it. A request goes in, a response comes out; every transport failure
// is an error value whose text names the method and the URL, user-info
// removed (and the query, when the request asks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which servers an HTTPS request accepts.
// Every field has its default: a caller names only what it sets.
struct TrustOptions {
  // PEM bundle of the authorities to trust instead of the system's store.
  std::string caFile = {};
  // Accept any certificate (no verification at all).
  bool insecure = false;
  // PEM bundle of authorities trusted besides the system's store (or
  // caFile's).
  std::string extraCaFile = {};
};

struct Request {
  std::string method = "GET";
  // http:// or https://. User-info in it ("user:password@") is sent as Basic
  // credentials unless headers already carry an Authorization header, and is
  // never part of an error text.
  std::string url;
  Headers headers;
  std::string body;  // sent with a Content-Length when not empty
  // For the whole exchange, redirects and the body included; zero: none.
  base::Duration timeout{};
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the
  // answer counts; 0 returns the redirect itself.
  int maxRedirects = 10;
  // Largest body kept in Response::body; a longer one is an error.
  std::uint64_t bodyLimit = 8 << 20;
  // For the first server only (not where a redirect leads): the address to
  // connect to instead of the URL's host, and the name sent as SNI and
  // checked in the certificate instead of the URL's host.
  std::optional<net::Endpoint> dialAddress;
  std::string serverName;
  // Whether error texts name the URL with its query; false for a query that
  // carries a secret.
  bool queryInErrors = true;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  // The first header of that name (any letter case); "" when absent.
  std::string header(std::string_view name) const;
};

// Receives a streamed body instead of Response::body.
struct BodySink {
  // The head of the final answer (status and headers, no body); an error
  // ends the exchange and is returned as it is.
  std::function<base::Error(const Response& head)> start;
  // Each piece of the body, in order; an error ends the exchange likewise.
  std::function<base::Error(std::string_view piece)> write;
};

class Client {
 public:
  // Fails only when the trust store cannot be loaded.
  static base::Result<std::shared_ptr<const Client>> make(TrustOptions trust = {});
  ~Client();

  // Any status is an answer, not an error. Safe to call concurrently: each
  // exchange has a connection of its own.
  base::Task<base::Result<Response>> fetch(Request req) const;
  // The same, with the body handed to sink as it arrives (no size limit).
  base::Task<base::Result<Response>> fetch(Request req, BodySink sink) const;

  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<const Impl> impl_;
};

// The URL without its user-info (and without its query and fragment unless
// withQuery): what may be logged.
std::string redactedURL(std::string_view url, bool withQuery = true);

}  // namespace httpclient
