/*
 * Loads the configuration file named by the "config" setting, parses it with the client or server
 * parser and hands the result to the matching runner.
 */
#include "cmd/run.h"

#include "base/file.h"
#include "base/result.h"
#include "cmd/config.h"
#include "cmd/runners.h"
#include "logging/logger.h"

namespace cmd {

namespace {

// A read failure and a parse failure are both logged as fatal with the file name; parse receives
// the file's bytes as text.
template <class Config>
Config loadOrDie(const Settings& settings, base::Result<Config> (*parse)(std::string_view), std::string_view what) {
  auto bytes = base::readFile(settings.text("config"));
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
  client(loadOrDie<ClientConfig>(settings, parseClientConfig, "Failed to parse client configuration"));
}

void serverRun(const Settings& settings) {
  server(loadOrDie<ServerConfig>(settings, parseServerConfig, "Failed to parse server configuration"));
}

}  // namespace cmd
