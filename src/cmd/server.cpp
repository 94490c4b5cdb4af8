#include "cmd/runners.h"
#include "logging/logger.h"

namespace cmd {

void server(serverConfig config) {
  processLogger().info("Server configuration loaded", {{"config", config.String()}});
  processLogger().fatal("Server mode not available yet");
}

}  // namespace cmd
