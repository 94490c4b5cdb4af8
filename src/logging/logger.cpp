/*
 * Turns a log record (level, message and named fields) into one line and hands it to the logger's
 * sink. Logger::log checks the level, asks the current Formatter for the line using the current
 * clock, and then calls the sink under a mutex. TextFormatter writes a coloured, bracketed layout
 * whose field values are escaped for terminals. JSONFormatter writes one JSON object with sorted
 * keys and forces text values to valid UTF-8. Both rely on utf8Length to tell well-formed UTF-8
 * from stray bytes, and on formatTime for the timestamp.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/ascii.h"
#include "logging/time_layout.h"

namespace logging {

namespace {

// ANSI SGR colour codes: red for panic, fatal and error, yellow for warn, white for debug and
// trace, and cyan for info. The return after the switch also covers a value outside the enum.
std::string_view colourOf(Level l) {
  switch (l) {
    case Level::panic:
    case Level::fatal:
    case Level::error:
      return "31";
    case Level::warn:
      return "33";
    case Level::debug:
    case Level::trace:
      return "37";
    case Level::info:
      break;
  }
  return "36";
}

// Indexed by the enum's position, so the table must list the levels in the order Level declares
// them, panic first.
std::string_view shortName(Level l) {
  static constexpr std::string_view names[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
  return names[static_cast<int>(l)];
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is
// none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // at(k) reads s[i + k] without a bound check. For k of 1 or more it runs only after the size
  // test below, whose short-circuit stops at(1) from running when the sequence would pass the end.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 leads would start only overlong two-byte forms, and F5 to FF start no valid
  // sequence. So those leads, like a stray continuation byte 80 to BF, reach the return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Narrowing the second-byte range rejects overlong forms and surrogates. After E0 that byte
    // must be A0 to BF, so E0 80 80 gives 0. After F0 it must be 90 to BF, and after F4 it must be
    // 80 to 8F, which keeps code points at or below U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A field value in a text record: a control character is written as an
// escape, so that a value taken from the network (a requested name) can
// neither end the record early nor write another, nor drive the terminal
// that shows it. That is C0 (CR, LF, NUL, ESC...), DEL and C1 (CSI, OSC,
// NEL...), which a terminal reads as a byte of its own (80 to 9F, not part
// of a UTF-8 character) or in UTF-8 (C2 80 to C2 9F, escaped byte by byte).
// Other bytes stand for themselves.
void appendEscaped(std::string& out, std::string_view v) {
  auto escape = [&](unsigned char b) { out += fmt::format("\\x{:02x}", b); };
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    // n is 0 for a byte that starts no well-formed sequence; such a byte is then handled alone and
    // the loop advances by one.
    const std::size_t n = utf8Length(v, i);
    const std::size_t length = n == 0 ? 1 : n;
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F || (n == 0 && b <= 0x9F)) {
      escape(b);
    } else if (b == 0xC2 && n == 2 && static_cast<unsigned char>(v[i + 1]) <= 0x9F) {
      escape(b);
      escape(static_cast<unsigned char>(v[i + 1]));
    } else {
      out.append(v.substr(i, length));
    }
    i += length;
  }
}

// JSON text is UTF-8: a value with other bytes (a requested name can hold
// any) gets U+FFFD for each of them, so that the line stays valid JSON.
std::string validUTF8(std::string_view v) {
  // Each byte that starts no well-formed sequence is replaced on its own. E0 80 at the end of the
  // input yields two U+FFFD: one for E0, whose sequence would run past the end, and one for the
  // stray 80.
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t n = utf8Length(v, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Text goes through validUTF8 so that boost::json::serialize receives UTF-8. The return after the
// switch covers a Kind value outside the enum.
boost::json::value jsonOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::nil:
      return nullptr;
    case Value::Kind::text:
      return boost::json::string(validUTF8(v.text()));
    case Value::Kind::signedInt:
      return v.signedInt();
    case Value::Kind::unsignedInt:
      return v.unsignedInt();
    case Value::Kind::real:
      return v.real();
    case Value::Kind::boolean:
      return v.boolean();
  }
  return nullptr;
}

}  // namespace

std::optional<Level> parseLevel(std::string_view text) {
  // Matching is on the lower-cased copy, so "WARNING" and "Warn" both give warn; anything else,
  // including an empty string, gives nullopt.
  std::string l = base::asciiLower(text);
  if (l == "panic") return Level::panic;
  if (l == "fatal") return Level::fatal;
  if (l == "error") return Level::error;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "info") return Level::info;
  if (l == "debug") return Level::debug;
  if (l == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view levelName(Level l) {
  // Uses the same positional indexing as shortName; warn is spelled out as "warning".
  static constexpr std::string_view names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return names[static_cast<int>(l)];
}

std::string Value::text() const {
  switch (kind_) {
    case Kind::nil:
      return "<nil>";
    case Kind::text:
      return text_;
    case Kind::signedInt:
      return fmt::format("{}", i_);
    case Kind::unsignedInt:
      return fmt::format("{}", u_);
    case Kind::real:
      return fmt::format("{}", d_);
    case Kind::boolean:
      // A boolean keeps its value in u_ as 0 or 1.
      return u_ ? "true" : "false";
  }
  return text_;
}

const std::vector<std::string>& textFieldOrder() {
  // Built once on the first call and returned by reference after that.
  static const std::vector<std::string> order{"version",  "url",  "config",  "file",   "mode",      "addr",
                                              "src",      "dst",  "session", "action", "interface", "retry",
                                              "interval", "code", "msg",     "error"};
  return order;
}

TextFormatter::TextFormatter(std::vector<std::string> fieldOrder, std::string timestampLayout)
    : order_(std::move(fieldOrder)), layout_(std::move(timestampLayout)) {
  if (layout_.empty()) layout_ = "Jan _2 15:04:05.000";
}

std::string TextFormatter::format(Level level, TimePoint time, std::string_view msg, const Fields& fields) const {
  std::string out = formatTime(layout_, time);
  // The colour starts after the timestamp and is reset before the message, so only the level and
  // the fields are coloured.
  out += fmt::format("\x1b[{}m [{}] ", colourOf(level), shortName(level));
  auto put = [&](const Field& f) {
    out += '[';
    out += f.key;
    out += ':';
    // Only the value is escaped; the key is copied as given.
    appendEscaped(out, f.value.text());
    out += "] ";
  };
  // Fields whose key is not in order_ are collected here. Fields whose key is in order_ are
  // written in order_'s sequence, once per occurrence among the fields.
  std::vector<const Field*> rest;
  for (const auto& f : fields) {
    if (std::find(order_.begin(), order_.end(), f.key) == order_.end()) rest.push_back(&f);
  }
  for (const auto& key : order_) {
    for (const auto& f : fields) {
      if (f.key == key) put(f);
    }
  }
  // stable_sort keeps fields with equal keys in their input order. Example: order {addr} with
  // fields z=1, addr=x, a=2 gives [addr:x] [a:2] [z:1].
  std::stable_sort(rest.begin(), rest.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : rest) put(*f);
  out += "\x1b[0m";
  out += msg;
  out += '\n';
  return out;
}

JSONFormatter::JSONFormatter(std::string timestampLayout) : layout_(std::move(timestampLayout)) {
  if (layout_.empty()) layout_ = rfc3339Layout;
}

std::string JSONFormatter::format(Level level, TimePoint time, std::string_view msg, const Fields& fields) const {
  // std::map keeps its keys in byte order, which gives the sorted key order of the output.
  std::map<std::string, boost::json::value> obj;
  for (const auto& f : fields) {
    std::string key = f.key;
    // The rename stops a field from being overwritten by the record's own time, level and msg,
    // which are assigned after the loop. Among fields with the same key, the last one wins through
    // insert_or_assign.
    if (key == "time" || key == "msg" || key == "level") key = "fields." + key;
    obj.insert_or_assign(std::move(key), jsonOf(f.value));
  }
  obj["time"] = boost::json::string(formatTime(layout_, time));
  obj["level"] = boost::json::string(levelName(level));
  obj["msg"] = boost::json::string(msg);
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : obj) {
    if (!first) out += ',';
    first = false;
    out += boost::json::serialize(boost::json::string(k));
    out += ':';
    out += boost::json::serialize(v);
  }
  out += "}\n";
  return out;
}

// A write interrupted by a signal is retried. A short write advances past the bytes written and
// writes the remainder. Any other error drops the rest of the text without reporting it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Defaults: standard output through writeAll, a TextFormatter with an empty field order (so every
// field is sorted by key) and the RFC 3339 layout, and the system clock.
Logger::Logger()
    : sink_([](std::string_view line) { writeAll(STDOUT_FILENO, line); }),
      formatter_(std::make_shared<TextFormatter>(std::vector<std::string>{}, std::string(rfc3339Layout))),
      clock_([] { return std::chrono::system_clock::now(); }) {}

void Logger::setSink(Sink s) { sink_ = std::move(s); }
void Logger::setFormatter(std::shared_ptr<const Formatter> f) { formatter_ = std::move(f); }
void Logger::setClock(Clock c) { clock_ = std::move(c); }

void Logger::log(Level level, std::string_view msg, const Fields& fields) {
  if (!enabled(level)) return;
  // The line is built outside the lock and only the sink call is serialised, so lines from
  // different threads do not interleave.
  std::string line = formatter_->format(level, clock_(), msg, fields);
  std::lock_guard lk(mu_);
  sink_(line);
}

void Logger::fatal(std::string_view msg, const Fields& fields) {
  log(Level::fatal, msg, fields);
  if (beforeFatalExit_) beforeFatalExit_();
  // std::_Exit skips atexit handlers and static destructors, so the hook is the only cleanup that
  // runs.
  std::_Exit(1);
}

}  // namespace logging

logging::Logger& processLogger() {
  // A function-local static, constructed on the first call in a thread-safe way.
  static logging::Logger logger;
  return logger;
}
