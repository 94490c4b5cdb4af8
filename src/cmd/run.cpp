#include "cmd/run.h"

#include <fstream>
#include <sstream>

#include "base/result.h"
#include "cmd/config.h"
#include "cmd/runners.h"
#include "logging/logger.h"

namespace cmd {

namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::FromCode(std::error_code(errno, std::generic_category())).Wrap("open " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Error::FromCode(std::error_code(errno, std::generic_category())).Wrap("read " + path);
  return buf.str();
}

template <class Config>
Config loadOrDie(const Settings& settings, base::Result<Config> (*parse)(std::string_view), std::string_view what) {
  auto bytes = readFile(settings.text("config"));
  if (!bytes) {
    processLogger().fatal("Failed to read configuration",
                          {{"file", settings.text("config")}, {"error", bytes.error()}});
  }
  auto config = parse(*bytes);
  if (!config) processLogger().fatal(what, {{"file", settings.text("config")}, {"error", config.error()}});
  return std::move(config).value();
}

}  // namespace

void clientRun(const Settings& settings) {
  client(loadOrDie<clientConfig>(settings, parseClientConfig, "Failed to parse client configuration"));
}

void serverRun(const Settings& settings) {
  server(loadOrDie<serverConfig>(settings, parseServerConfig, "Failed to parse server configuration"));
}

}  // namespace cmd
