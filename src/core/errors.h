// The tunnel core's well-known errors.
#pragma once

#include "base/error.h"

namespace core {

enum class Errc { fieldTooLong, clientClosed };
const base::Error& errorOf(Errc code) noexcept;

}  // namespace core
