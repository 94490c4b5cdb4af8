// The client and server runners: they assemble every other part of the
// program from a checked configuration and end the process with a fatal
// record when they stop.
#pragma once

#include "cmd/config.h"

namespace cmd {

[[noreturn]] void client(ClientConfig config);
[[noreturn]] void server(ServerConfig config);

}  // namespace cmd
