#pragma once

#include "base/error.h"

namespace net {

enum class Errc {
  closed,  // "use of closed connection": an operation on a connection that this side has closed
};
const base::Error& errorOf(Errc code) noexcept;

inline const base::Error& errClosed() noexcept { return errorOf(Errc::closed); }

}  // namespace net
