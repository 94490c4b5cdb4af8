// Run handlers of the client and server commands: read, decode and check the
// configuration file, then hand it to the runner. They never return.
#pragma once

#include "cmd/settings.h"

namespace cmd {

[[noreturn]] void clientRun(const Settings& settings);
[[noreturn]] void serverRun(const Settings& settings);

}  // namespace cmd
