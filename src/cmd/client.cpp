#include "cmd/runners.h"
#include "logging/logger.h"

namespace cmd {

void client(clientConfig config) {
  processLogger().info("Client configuration loaded", {{"config", config.String()}});
  processLogger().fatal("Client mode not available yet");
}

}  // namespace cmd
