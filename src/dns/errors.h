// The resolver's well-known errors.
#pragma once

#include "base/error.h"

namespace dns {

enum class Errc { malformed, mismatch, answerTooLarge };
const base::Error& errorOf(Errc code) noexcept;

}  // namespace dns
