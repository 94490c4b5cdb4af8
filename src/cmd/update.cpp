#include "cmd/update.h"

#include <cstdlib>
#include <thread>

#include "cmd/build_info.h"
#include "logging/logger.h"

namespace cmd {

std::string updateURL() {
  const char* v = std::getenv("VELMORIC_UPDATE_URL");
  if (v && *v) return v;
  return std::string(defaultUpdateURL);
}

base::Result<releaseInfo> fetchLatestRelease(const std::string& url) {
  return base::Error::New("update check not available: " + url);
}

void checkUpdate() {
  auto info = fetchLatestRelease(updateURL());
  if (!info) return;
  if (info->TagName != appVersion) {
    processLogger().info("New version available", {{"version", info->TagName}, {"url", info->URL}});
  }
}

void startUpdateCheck() { std::thread(checkUpdate).detach(); }

}  // namespace cmd
