#pragma once

#include "base/error.h"

namespace net {
// An operation on a connection that this side has closed.
const base::Error& errClosed();
}  // namespace net
