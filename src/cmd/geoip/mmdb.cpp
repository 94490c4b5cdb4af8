/*
 * Opens the country database, downloading it first when the path does not exist. The download
 * streams the HTTP body through a sink: its start callback checks the status and only then creates
 * a uniquely named temporary file beside the database, and its write callback appends each piece.
 * Only after the fetch succeeds is that file synced, closed and renamed onto the database path.
 * TempFile's destructor deletes the file unless commit finished, so every earlier return,
 * including a failed commit, leaves no stray file.
 */
#include "cmd/geoip/mmdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "base/local_frames.h"
#include "base/random.h"
#include "httpclient/client.h"

namespace geoip {

namespace {

using base::Error;

// Wraps the errno value with the operation and path as context, for example "rename" and the
// database path.
Error errnoError(std::string_view op, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category())).wrap(fmt::format("{} {}", op, path));
}

// The download's temporary file, beside the database so the final rename
// stays on one file system. Removed unless committed.
class TempFile {
 public:
  static base::Result<TempFile> create(const std::string& path) {
    int lastErr = EEXIST;
    // Retries only while the chosen name already exists, with at most 8 random names; any other
    // error ends the loop at once. If all 8 collide, the error is EEXIST.
    for (int attempt = 0; attempt < 8 && lastErr == EEXIST; ++attempt) {
      std::string tmp = fmt::format("{}.{:016x}.tmp", path, processRandomSource().next());
      // O_EXCL makes creation fail instead of reusing an existing file; the process umask trims
      // mode 0666.
      int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) return TempFile(fd, std::move(tmp), path);
      lastErr = errno;
    }
    // The error names the database path: that is what the user configured.
    return errnoError("open", path, lastErr);
  }

  // The moved-from object is marked done with fd -1, so its destructor neither closes the
  // descriptor nor unlinks the file the new object now owns.
  TempFile(TempFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)), path_(std::move(o.path_)), done_(o.done_) {
    o.done_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;

  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(tmp_.c_str());
  }

  Error write(const char* p, std::size_t n) {
    while (n > 0) {
      // write may store fewer than n bytes, so the loop advances by what was written; EINTR is
      // retried.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  // Makes the complete body the database file.
  Error commit() {
    // The data is synced before the rename so the database name never points at unwritten data.
    // The close result is checked because close can report a failed write.
    if (::fsync(fd_) != 0) return errnoError("sync", path_, errno);
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return errnoError("close", path_, errno);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return errnoError("rename", path_, errno);
    done_ = true;
    return {};
  }

 private:
  TempFile(int fd, std::string tmp, std::string path) : fd_(fd), tmp_(std::move(tmp)), path_(std::move(path)) {}
  int fd_;
  std::string tmp_;
  std::string path_;
  bool done_ = false;
};

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<Error> downloadMMDB(std::string path, std::string url) {
  auto client = httpclient::Client::make();
  if (!client) co_return client.error();
  httpclient::Request req;
  req.url = url;
  std::optional<TempFile> file;
  httpclient::BodySink sink;
  // This runs on the response head, before any body, so an error status never creates a file. The
  // reference captures are to locals of this coroutine frame, which lives across the awaited
  // fetch.
  sink.start = [&](const httpclient::Response& head) -> Error {
    if (head.status < 200 || head.status > 299) {
      return Error::Format("Get \"{}\": bad status {} {}", httpclient::redactedURL(url), head.status, head.reason);
    }
    auto f = TempFile::create(path);
    if (!f) return f.error();
    file.emplace(std::move(*f));
    return {};
  };
  sink.write = [&](std::string_view piece) { return file->write(piece.data(), piece.size()); };
  auto r = co_await (*client)->fetch(std::move(req), std::move(sink));
  if (!r) co_return r.error();
  // A successful fetch whose start callback never ran leaves no file to commit.
  if (!file) co_return Error::Format("Get \"{}\": no body", httpclient::redactedURL(url));
  co_return file->commit();
}
VELMORIC_LOCAL_FRAMES_END

base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> loadMMDBReader(std::string path, std::string url,
                                                                              InfoLogFunc logInfo) {
  struct stat st {};
  // Any existing path goes straight to the reader, even one it cannot open; only ENOENT starts a
  // download.
  if (::stat(path.c_str(), &st) == 0) co_return geoip::Reader::open(path);
  int e = errno;
  if (e != ENOENT) co_return errnoError("stat", path, e);
  if (logInfo) logInfo("GeoLite2 database not found, downloading...", {});
  if (auto err = co_await downloadMMDB(path, std::move(url)); err.failed()) co_return err;
  if (logInfo) logInfo("GeoLite2 database downloaded", {{"file", path}});
  co_return geoip::Reader::open(path);
}

}  // namespace geoip
