// processLogger: the one structured logger of the process. A record is a
// message, a level and named fields; formatters turn records into lines.
//
//   processLogger().info("Server up and running", {{"addr", addr}});
//   processLogger().fatal("Failed to read configuration", {{"file", path}, {"error", err}});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace logging {

// In order of severity: a record is written when its level is at or before
// the configured one.
enum class Level { panic, fatal, error, warn, info, debug, trace };

// "panic", "fatal", "error", "warn" or "warning", "info", "debug", "trace",
// in any letter case.
std::optional<Level> parseLevel(std::string_view text);
// The full lower-case name ("warning" for warn).
std::string_view levelName(Level l);

// A field value: text, a number, a boolean or nothing. An error becomes its
// text; no error becomes nothing.
class Value {
 public:
  enum class Kind { nil, text, signedInt, unsignedInt, real, boolean };

  Value() = default;
  Value(std::nullptr_t) {}                                          // NOLINT(google-explicit-constructor)
  Value(std::string s) : kind_(Kind::text), text_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : kind_(Kind::text), text_(s) {}        // NOLINT(google-explicit-constructor)
  Value(const char* s) : kind_(Kind::text), text_(s) {}             // NOLINT(google-explicit-constructor)
  Value(bool b) : kind_(Kind::boolean), u_(b ? 1 : 0) {}            // NOLINT(google-explicit-constructor)
  Value(double d) : kind_(Kind::real), d_(d) {}                     // NOLINT(google-explicit-constructor)
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T v)  // NOLINT(google-explicit-constructor)
      : kind_(std::is_signed_v<T> ? Kind::signedInt : Kind::unsignedInt),
        i_(static_cast<std::int64_t>(v)),
        u_(static_cast<std::uint64_t>(v)) {}
  Value(const base::Error& e)  // NOLINT(google-explicit-constructor)
      : kind_(e.failed() ? Kind::text : Kind::nil), text_(e.text()) {}

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::nil; }
  // The plain text form; "<nil>" for nothing.
  std::string text() const;
  std::int64_t signedInt() const { return i_; }
  std::uint64_t unsignedInt() const { return u_; }
  double real() const { return d_; }
  bool boolean() const { return u_ != 0; }

 private:
  Kind kind_ = Kind::nil;
  std::string text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

using TimePoint = std::chrono::system_clock::time_point;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One whole line, line feed included.
  virtual std::string format(Level level, TimePoint time, std::string_view msg, const Fields& fields) const = 0;
};

// "<time>\e[36m [INFO] [key:value] ... \e[0mmessage": the keys of the fixed
// order first, in that order, then the rest sorted by key.
class TextFormatter final : public Formatter {
 public:
  // An empty layout falls back to "Jan _2 15:04:05.000".
  TextFormatter(std::vector<std::string> fieldOrder, std::string timestampLayout);
  std::string format(Level level, TimePoint time, std::string_view msg, const Fields& fields) const override;

 private:
  std::vector<std::string> order_;
  std::string layout_;
};

// One JSON object per line with sorted keys: the fields plus "time", "level"
// and "msg"; a field named like one of those three moves to "fields.<key>".
class JSONFormatter final : public Formatter {
 public:
  // An empty layout falls back to RFC 3339.
  explicit JSONFormatter(std::string timestampLayout);
  std::string format(Level level, TimePoint time, std::string_view msg, const Fields& fields) const override;

 private:
  std::string layout_;
};

class Logger {
 public:
  // Receives each record as one whole line.
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<TimePoint()>;

  // Standard output, level info, text formatter without a field order.
  Logger();

  // Set up on the main thread before other threads log.
  void setSink(Sink s);
  void setLevel(Level l) { level_ = l; }
  void setFormatter(std::shared_ptr<const Formatter> f);
  void setClock(Clock c);
  Level level() const { return level_; }
  bool enabled(Level l) const { return l <= level_; }

  void log(Level level, std::string_view msg, const Fields& fields = {});
  void error(std::string_view msg, const Fields& fields = {}) { log(Level::error, msg, fields); }
  void warn(std::string_view msg, const Fields& fields = {}) { log(Level::warn, msg, fields); }
  void info(std::string_view msg, const Fields& fields = {}) { log(Level::info, msg, fields); }
  void debug(std::string_view msg, const Fields& fields = {}) { log(Level::debug, msg, fields); }
  void trace(std::string_view msg, const Fields& fields = {}) { log(Level::trace, msg, fields); }
  // Writes the record (unless the level is panic) and ends the process with
  // status 1 at once: nothing is closed or cleaned up on the way out, apart
  // from what the hook of setBeforeFatalExit does.
  [[noreturn]] void fatal(std::string_view msg, const Fields& fields = {});
  // Set during start-up, before other threads may log: runs after a fatal
  // record is written and before the process ends.
  void setBeforeFatalExit(void (*hook)()) { beforeFatalExit_ = hook; }

 private:
  std::mutex mu_;
  Sink sink_;
  Level level_ = Level::info;
  std::shared_ptr<const Formatter> formatter_;
  Clock clock_;
  void (*beforeFatalExit_)() = nullptr;
};

// The field order of the text layout.
const std::vector<std::string>& textFieldOrder();

// Writes all of text to a file descriptor, retrying short writes.
void writeAll(int fd, std::string_view text);

}  // namespace logging

logging::Logger& processLogger();
