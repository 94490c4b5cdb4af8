/*
 * Maps an authority and a domain to file paths and writes files in place atomically. Storage fixes
 * base_ as the root plus a directory named after the directory URL; the path getters add
 * account.key or certificates/<name>/<name>.crt or .key beneath it, and write() moves data in
 * through a temporary file, fsync and rename.
 */
#include "acme/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"

namespace acme {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

Error errnoError(int err, const std::string& what) {
  return Error::FromCode(std::error_code(err, std::system_category())).wrap(what);
}

// The authority's host, port and path as one directory name.
std::string authorityDir(const std::string& directoryURL) {
  auto u = boost::urls::parse_uri(directoryURL);
  if (!u) return safeName(directoryURL);
  std::string name(u->host_address());
  if (u->has_port()) name += "-" + std::string(u->port());
  std::string path(u->encoded_path());
  for (char& c : path) {
    if (c == '/') c = '-';
  }
  while (!path.empty() && path.back() == '-') path.pop_back();
  return safeName(name + path);
}

}  // namespace

std::string safeName(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A dot is kept only after the first output character, so the name never starts with a dot:
    // "*.Example.COM" becomes "_.example.com", "..x" becomes "_.x", and empty input becomes "_".
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && !out.empty());
    out += ok ? c : '_';
  }
  return out.empty() ? "_" : out;
}

std::string defaultStorage() {
  if (const char* v = std::getenv("VELMORIC_ACME_STORAGE"); v && *v) return v;
  fs::path base;
  // A relative XDG_DATA_HOME is ignored; with no HOME either, the current directory is used.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".local" / "share";
  } else {
    base = ".";
  }
  return (base / "velmoric" / "acme").string();
}

Storage::Storage(std::string root, const std::string& directoryURL)
    : base_((fs::path(root) / authorityDir(directoryURL)).string()) {}

std::string Storage::accountKeyPath() const { return (fs::path(base_) / "account.key").string(); }

std::string Storage::certPath(const std::string& domain) const {
  std::string d = safeName(domain);
  return (fs::path(base_) / "certificates" / d / (d + ".crt")).string();
}

std::string Storage::keyPath(const std::string& domain) const {
  std::string d = safeName(domain);
  return (fs::path(base_) / "certificates" / d / (d + ".key")).string();
}

Result<std::string> Storage::read(const std::string& path) { return base::readFile(path); }

Error Storage::write(const std::string& path, const std::string& data, bool secret) {
  fs::path p(path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Error::FromCode(ec).wrap("create " + p.parent_path().string());
  fs::permissions(p.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  // The temporary name sits beside path, so the final rename stays within one directory and
  // replaces the file atomically.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoError(errno, "create " + tmp);
  // errno is captured before close and unlink can change it.
  auto fail = [&](const std::string& what) {
    Error e = errnoError(errno, what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkstemp makes the file 0600; public files are widened afterwards.
  if (!secret && ::fchmod(fd, 0644) != 0) return fail("chmod " + tmp);
  // write may take only part of the data or be interrupted; the loop resumes from off until
  // everything is written.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so after a crash the name never points at an
  // unwritten file.
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::close(fd) != 0) {
    Error e = errnoError(errno, "close " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError(errno, "rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace acme
