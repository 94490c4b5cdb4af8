/*
 * Checks whether a newer release exists. It runs one HTTP GET on a private io_context, waits for
 * it with ioc.run, and decodes four string fields from the JSON body. checkUpdate compares the
 * decoded tag with appVersion and logs only on a difference. startUpdateCheck runs all of this on
 * a detached thread, so the caller never waits for it.
 */
#include "cmd/update.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "cmd/build_info.h"
#include "httpclient/client.h"
#include "logging/logger.h"

namespace cmd {

namespace {

namespace asio = boost::asio;
using base::Error;

// Keys match case-insensitively, so "Tag_Name" fills TagName. A null or absent field leaves its
// member empty. A repeated key overwrites the earlier value. Any other non-string value ends
// decoding with an error.
base::Result<ReleaseInfo> decodeRelease(const std::string& body) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec) return Error::FromCode(ec).wrap("decode release");
  if (!doc.is_object()) return Error::New("decode release: not an object");
  ReleaseInfo info;
  std::pair<const char*, std::string*> fields[] = {{"html_url", &info.URL},
                                                   {"tag_name", &info.TagName},
                                                   {"created_at", &info.CreatedAt},
                                                   {"published_at", &info.PublishedAt}};
  for (const auto& [key, value] : doc.get_object()) {
    for (auto& [name, out] : fields) {
      if (base::asciiLower(key) != name || value.is_null()) continue;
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

base::Result<ReleaseInfo> fetchLatestRelease(const std::string& url, std::chrono::steady_clock::duration timeout) {
  auto client = httpclient::Client::make();
  if (!client) return client.error();
  httpclient::Request req;
  req.url = url;
  req.timeout = timeout;
  // The release service refuses requests without a user agent of their own.
  req.headers = {{"User-Agent", fmt::format("velmoric/{}", appVersion)}};
  // 1 << 20 is 1,048,576 bytes, the most of a body that is accepted.
  req.bodyLimit = 1 << 20;
  asio::io_context ioc;
  std::optional<base::Result<httpclient::Response>> result;
  // The completion handler writes into the local result, and ioc.run below returns only after the
  // handler has run. An exception thrown by fetch is reduced to a generic error.
  asio::co_spawn(ioc, (*client)->fetch(std::move(req)),
                 [&](std::exception_ptr e, base::Result<httpclient::Response> r) {
                   if (e) {
                     result = Error::New("update check failed");
                   } else {
                     result = std::move(r);
                   }
                 });
  // Runs until every operation has ended, a lookup that outlives the time
  // limit included: its completion must find this context still alive.
  ioc.run();
  // Empty only if the handler never ran.
  if (!result) return Error::New("update check failed");
  if (!*result) return result->error();
  const auto& a = **result;
  // Any status outside 200–299, for example 404 or 304, counts as an error.
  if (a.status < 200 || a.status > 299) return Error::Format("unexpected status {}", a.status);
  return decodeRelease(a.body);
}

void checkUpdate(const std::string& url, std::chrono::steady_clock::duration timeout) {
  auto info = fetchLatestRelease(url, timeout);
  if (!info) return;
  // A plain text comparison: an older tag, or the same version with a different spelling, also
  // logs.
  if (info->TagName != appVersion) {
    processLogger().info("New version available", {{"version", info->TagName}, {"url", info->URL}});
  }
}

void startUpdateCheck() {
  // Uses the default 20-second timeout. The thread is detached, so nothing waits for it or sees
  // its result.
  std::thread([] { checkUpdate(updateURL()); }).detach();
}

}  // namespace cmd
