// The common preparation run before every command's handler.
#pragma once

#include "cmd/settings.h"

namespace cmd {

// Seeds the random source, configures processLogger, answers the licence
// flag (false then: the command is done, with status 0), sets the log
// address masks and, unless switched off, starts the update check without
// waiting for it.
bool rootPreRun(const Settings& settings);

}  // namespace cmd
