// A small HTTPS client for talking to a certificate authority: one request
// in, one response out, a fresh connection each time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace acme {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name; "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string contentType;  // "" for no body
  std::string body;
};

class HttpsClient {
 public:
  // rootsFile: PEM certificates trusted besides the system's store ("" for
  // none). A file that cannot be loaded makes every request fail.
  explicit HttpsClient(std::string rootsFile, std::chrono::seconds timeout = std::chrono::seconds(30));
  ~HttpsClient();

  base::Task<base::Result<HttpResponse>> send(HttpRequest req);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace acme
