// Whole small files (configurations, certificates) read into memory.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The file's bytes; errors read "open <path>: <reason>" or
// "read <path>: <reason>" with the system's error code.
base::Result<std::string> readFile(const std::string& path);

}  // namespace base
