#include "acl/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "acl/parse.h"
#include "acl/text.h"
#include "base/local_frames.h"

namespace acl {

namespace {

base::Error errnoError(std::string_view op, const std::string& path, int e) {
  return base::Error::FromCode(std::error_code(e, std::generic_category())).wrap(fmt::format("{} {}", op, path));
}

enum class Errc { lineTooLong };

constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::lineTooLong, "line too long"},
};

const base::Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<base::Result<std::shared_ptr<Engine>>> LoadFromFile(std::string path, ResolveFunc resolveIPAddr,
                                                               GeoIPLoadFunc geoIPLoader) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) co_return errnoError("open", path, errno);

  auto engine = std::make_shared<Engine>();
  engine->resolveIPAddr = std::move(resolveIPAddr);
  bool haveGeoIP = false;

  // Returns the line's error, or none after appending its rule (if any).
  auto takeLine = [&](std::string_view raw) -> base::Task<base::Error> {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto line = trimSpace(raw);
    if (line.empty() || line.front() == '#') co_return base::Error{};
    auto entry = parseEntry(line);
    if (!entry) co_return entry.error();
    if (!haveGeoIP && dynamic_cast<const CountryMatcher*>(entry->matcher.get()) != nullptr) {
      auto reader = co_await geoIPLoader();
      if (!reader) co_return reader.error();
      engine->geoIPReader = std::move(*reader);
      haveGeoIP = true;
    }
    engine->entries.push_back(std::move(*entry));
    co_return base::Error{};
  };

  std::string buf;
  std::vector<char> chunk(maxLineBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return errnoError("read", path, errno);
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line and its newline must fit the line buffer.
      if (nl - start + 1 > maxLineBytes) co_return errorOf(Errc::lineTooLong);
      if (auto err = co_await takeLine(std::string_view(buf).substr(start, nl - start)); err.failed()) co_return err;
    }
    buf.erase(0, start);
    if (buf.size() >= maxLineBytes) co_return errorOf(Errc::lineTooLong);
  }
  if (!buf.empty()) {
    if (auto err = co_await takeLine(buf); err.failed()) co_return err;
  }
  co_return engine;
}
VELMORIC_LOCAL_FRAMES_END

}  // namespace acl
