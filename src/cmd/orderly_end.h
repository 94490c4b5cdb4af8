// The packet-filter rules that emulated-TCP connections append would outlive
// the process; an orderly end (SIGINT, SIGTERM, a fatal record) deletes them.
#pragma once

namespace cmd {

// Call once at start-up, before the first emulated-TCP connection; rules that
// were already in place stay.
void deleteFakeTCPRulesOnExit();

}  // namespace cmd
