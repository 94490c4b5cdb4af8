// The update check: asks the release service for the latest release and logs
// "New version available" when its tag differs from ours. It runs on its own
// thread, never delays anything and is silent on every failure.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace cmd {

struct ReleaseInfo {
  std::string URL;          // html_url
  std::string TagName;      // tag_name
  std::string CreatedAt;    // created_at
  std::string PublishedAt;  // published_at
};

// The address of the latest-release record: VELMORIC_UPDATE_URL when set and
// not empty, otherwise the build's default.
std::string updateURL();

inline constexpr std::chrono::seconds updateTimeout{20};

// One GET of the record (http or https, following redirects) with a limit on
// the whole exchange. An answer whose status is not success is an error: its
// body is no release record.
base::Result<ReleaseInfo> fetchLatestRelease(const std::string& url,
                                             std::chrono::steady_clock::duration timeout = updateTimeout);

// Fetches the record and logs at most one record; every failure is silent.
void checkUpdate(const std::string& url, std::chrono::steady_clock::duration timeout = updateTimeout);

// Starts checkUpdate(updateURL()) on a thread of its own and returns at once.
void startUpdateCheck();

}  // namespace cmd
