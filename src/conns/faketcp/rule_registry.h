// The packet-filter rules this process's emulated-TCP connections use. Two
// connections to one server need the same rule (a reconnection dials the new
// connection before it closes the old one), so a rule is counted by its
// users: the first adds it, the last one to let it go deletes it.
//
// The process adds a copy of its own even where an identical rule is in
// place already (another process's, or one a process left behind), and
// deletes only that copy: so no process takes a rule from another, and the
// packet filter holds after the process what it held before.
//
// The registry is the one process-wide object of this module: rules are a
// property of the host's packet filter, not of a connection.
#pragma once

#include "base/task.h"
#include "conns/faketcp/firewall.h"

namespace faketcp {

// Takes one use of the rule; returns once the rule is in place or could not
// be added (which is logged; the connection works without it, its kernel
// connection's own segments then leave unfiltered).
base::Task<void> useRule(Rule rule);

// Gives one use back; the last use of a rule this process added deletes it.
// A failed deletion is logged and tried again at the end of the process.
base::Task<void> releaseRule(Rule rule);

// Deletes every rule this process added, whoever still uses it, side by side
// and waiting on this thread (at most ten seconds in all, no event loop
// needed): for a process on its way out. A delete that fails is tried once
// more, then the rule is given up (logged once, as a rule left in place);
// it returns as soon as no delete is left to run. From then on no rule is
// added.
void removeAppendedRules();

}  // namespace faketcp
