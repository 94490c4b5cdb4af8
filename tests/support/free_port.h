// The one way tests pick a loopback port for something that binds later.
#pragma once

#include <cstdint>

namespace testing_support {

// A 127.0.0.1 port that was free a moment ago for both TCP and UDP, so either
// kind of listener can take it.
std::uint16_t freePort();

}  // namespace testing_support
