#pragma once

#include "base/error.h"

namespace net {

enum class Errc {
  closed,         // "use of closed connection": an operation on a connection that this side has closed
  controlInHost,  // "control character in host": a requested host holds a control byte
};
const base::Error& errorOf(Errc code) noexcept;

inline const base::Error& errClosed() noexcept { return errorOf(Errc::closed); }
inline const base::Error& errControlInHost() noexcept { return errorOf(Errc::controlInHost); }

}  // namespace net
