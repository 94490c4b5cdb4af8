// The update check: asks the release service for the latest release and logs
// "New version available" when its tag differs from ours. It runs on its own
// thread, never delays anything and is silent on every failure.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace cmd {

struct releaseInfo {
  std::string URL;          // html_url
  std::string TagName;      // tag_name
  std::string CreatedAt;    // created_at
  std::string PublishedAt;  // published_at
};

// The address of the latest-release record: VELMORIC_UPDATE_URL when set and
// not empty, otherwise the build's default.
std::string updateURL();

// One GET of the record with a 20-second limit on the whole exchange. An
// answer whose status is not success is an error: its body is no release.
base::Result<releaseInfo> fetchLatestRelease(const std::string& url);

// The thread body: fetch, compare with appVersion, log at most one record.
void checkUpdate();

// Starts checkUpdate on a thread of its own and returns at once.
void startUpdateCheck();

}  // namespace cmd
