/*
 * Reads a whole file in binary mode, so line endings are kept, and wraps errno from a failed open
 * or read with the step and path.
 */
#include "base/file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace base {

namespace {

base::Error lastError() { return base::Error::FromCode(std::error_code(errno, std::generic_category())); }

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lastError().wrap("open " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return lastError().wrap("read " + path);
  return buf.str();
}

}  // namespace base
