/*
 * Reads a whole file as bytes into a string, turning errno into an error wrapped with the
 * operation and path.
 */
#include "utils/file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace utils {

namespace {

base::Error lastError() { return base::Error::FromCode(std::error_code(errno, std::generic_category())); }

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lastError().Wrap("open " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only bad() counts as failure, because reaching the end of the file sets other bits; an empty
  // file yields an empty string.
  if (in.bad()) return lastError().Wrap("read " + path);
  return buf.str();
}

}  // namespace utils
