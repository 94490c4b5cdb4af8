/*
 * Decodes JSON5 client and server configuration files into records, checks their values and
 * renders records as one-line text. Each record lists its fields by calling a visitor through
 * fields(). decodeRecord uses that list to match object keys to fields, and Printer uses it to
 * print names and values while hiding secrets. decodeFile runs the JSON5 parser with a hook that
 * keeps the source text of every object member, so RawJSON fields get their text unparsed. Keys
 * naming no field are gathered and logged as warnings, and parseClientConfig and parseServerConfig
 * then run Check.
 */
#include "cmd/config.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <limits>
#include <map>

#include "base/ascii.h"
#include "base/base64.h"
#include "json5/json5.h"
#include "logging/logger.h"

namespace cmd {

namespace {

using base::Error;
namespace json = boost::json;

// Records list their fields through fields(visitor).
struct AnyVisitor {
  template <class... A>
  void operator()(A&&...) {}
};
// A type counts as a record when its fields() accepts a visitor that takes any arguments;
// AnyVisitor exists only for this test.
template <class T>
concept HasFields = requires(T& t, AnyVisitor& v) {
  t.fields(v);
};

// Raw source texts of object members, by the keys leading to them.
using RawTexts = std::map<std::vector<std::string>, std::string>;

// Gives the JSON kind by name for error messages; all three numeric kinds read as number.
std::string_view kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : ".") + p;
  return out;
}

// For a number found where a string is wanted at path a.b the message reads: cannot decode number
// into field "a.b" of type string.
Error typeError(const json::value& v, const std::vector<std::string>& path, std::string_view type) {
  return Error::Format("cannot decode {} into field \"{}\" of type {}", kindOf(v), joinPath(path), type);
}

// raw is shared read-only, and path grows and shrinks as decodeRecord descends, so at each point
// it names the field being decoded.
struct Ctx {
  const RawTexts& raw;
  std::vector<std::string> path;
  // Keys that name no field, with their paths; a misspelt key would
  // otherwise silently leave its setting (authentication, say) unset.
  std::vector<std::string> unknown;
};

Error decode(const json::value& v, std::string& out, Ctx& ctx) {
  if (!v.is_string()) return typeError(v, ctx.path, "string");
  out = std::string(v.get_string());
  return {};
}

Error decode(const json::value& v, bool& out, Ctx& ctx) {
  if (!v.is_bool()) return typeError(v, ctx.path, "bool");
  out = v.get_bool();
  return {};
}

template <class T>
requires std::is_integral_v<T> Error decode(const json::value& v, T& out, Ctx& ctx) {
  // Only int and uint32 have their own labels; any other integral type is reported as uint64.
  std::string_view type = std::is_same_v<T, int> ? "int32" : std::is_same_v<T, std::uint32_t> ? "uint32" : "uint64";
  auto range = [&](auto n) -> Error {
    return Error::Format("number {} overflows field \"{}\" of type {}", n, joinPath(ctx.path), type);
  };
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    // The upper bound is compared in uint64 only for positive n, so a negative n never wraps. For
    // uint32, -1 fails the lower bound and 4294967296 fails the upper one.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return range(n);
    }
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return range(n);
    out = static_cast<T>(n);
    return {};
  }
  // A number held as a double, such as 3.5, is refused rather than truncated.
  if (v.is_double())
    return Error::Format("number {} is no integer for field \"{}\"", v.get_double(), joinPath(ctx.path));
  return typeError(v, ctx.path, type);
}

// Standard Base64 with padding; line breaks are skipped.
Error decode(const json::value& v, std::vector<std::uint8_t>& out, Ctx& ctx) {
  if (!v.is_string()) return typeError(v, ctx.path, "base64 string");
  auto bytes = base::base64Decode(std::string_view(v.get_string()));
  // On bad data out keeps its previous value.
  if (!bytes) return Error::Format("illegal base64 data in field \"{}\"", joinPath(ctx.path));
  out = std::move(*bytes);
  return {};
}

Error decode(const json::value&, RawJSON& out, Ctx& ctx) {
  // The parsed value is ignored and the raw text is looked up by the current key path; when the
  // hook recorded nothing under that path the text is empty.
  auto it = ctx.raw.find(ctx.path);
  out.text = it == ctx.raw.end() ? std::string() : it->second;
  return {};
}

template <class T>
Error decodeRecord(const json::value& v, T& out, Ctx& ctx);
template <class T>
Error decodeAny(const json::value& v, T& out, Ctx& ctx);

// Elements decode under the list's own path with no index, so errors, and raw text lookups, name
// the list.
template <class T>
Error decode(const json::value& v, std::vector<T>& out, Ctx& ctx) {
  if (!v.is_array()) return typeError(v, ctx.path, "list");
  // Clearing first means a decoded list replaces any default items rather than extending them.
  out.clear();
  for (const auto& e : v.get_array()) {
    T item{};
    // A null element becomes a default-constructed T, so list positions are kept.
    if (!e.is_null()) {
      if (Error err = decodeAny(e, item, ctx); err.failed()) return err;
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Error decodeAny(const json::value& v, T& out, Ctx& ctx) {
  if constexpr (HasFields<T>) {
    return decodeRecord(v, out, ctx);
  } else {
    return decode(v, out, ctx);
  }
}

// Collects the fields of a record with their keys.
struct FieldList {
  struct Entry {
    std::string_view key;
    std::function<Error(const json::value&, Ctx&)> decode;
    bool raw = false;
  };
  std::vector<Entry> entries;

  template <class T>
  void operator()(std::string_view, std::string_view key, T& ref, Secret = {}) {
    entries.push_back(
        {key, [&ref](const json::value& v, Ctx& ctx) { return decodeAny(v, ref, ctx); }, std::is_same_v<T, RawJSON>});
  }
};

template <class T>
Error decodeRecord(const json::value& v, T& out, Ctx& ctx) {
  if (!v.is_object()) return typeError(v, ctx.path, "object");
  FieldList list;
  out.fields(list);
  // An exact key match comes first; only when there is none does the first case-insensitive match
  // by base::equalFold apply.
  for (const auto& [key, value] : v.get_object()) {
    const FieldList::Entry* match = nullptr;
    for (const auto& e : list.entries) {
      if (e.key == key) match = &e;
    }
    if (!match) {
      for (const auto& e : list.entries) {
        if (!match && base::equalFold(e.key, key)) match = &e;
      }
    }
    // An unknown key is recorded under its full dotted path and decoding goes on with the next
    // key.
    if (!match) {
      ctx.path.emplace_back(key);
      ctx.unknown.push_back(joinPath(ctx.path));
      ctx.path.pop_back();
      continue;
    }
    // A raw value keeps its null: the mode that reads it decides what null
    // means.
    if (value.is_null() && !match->raw) continue;
    ctx.path.emplace_back(key);
    Error err = match->decode(value, ctx);
    ctx.path.pop_back();
    if (err.failed()) return err;
  }
  return {};
}

template <class T>
base::Result<T> decodeFile(std::string_view bytes) {
  RawTexts raw;
  auto hook = [&raw](std::span<const std::string> path, std::string_view text) {
    raw[std::vector<std::string>(path.begin(), path.end())] = std::string(text);
  };
  auto doc = json5::parse(bytes, hook);
  if (!doc) return doc.error();
  T config{};
  Ctx ctx{raw, {}, {}};
  // A decode error returns before any warning, so unknown keys are reported only for a file that
  // decodes.
  if (Error err = decodeRecord(*doc, config, ctx); err.failed()) return err;
  for (const auto& key : ctx.unknown) processLogger().warn("Ignoring unknown configuration key", {{"key", key}});
  return config;
}

// The one-line text form.
struct Printer {
  std::string out;

  void text(const std::string& s) { out += s; }
  void text(bool b) { out += b ? "true" : "false"; }
  template <class T>
  requires std::is_integral_v<T>
  void text(T n) { out += fmt::format("{}", n); }
  void text(const std::vector<std::uint8_t>& bytes) {
    out += '[';
    // Bytes print as decimal numbers, so {1, 255} reads as [1 255].
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i ? " " : "", bytes[i]);
    out += ']';
  }
  // A raw value prints as the bytes of its text, so ab prints [97 98].
  void text(const RawJSON& raw) { text(std::vector<std::uint8_t>(raw.text.begin(), raw.text.end())); }
  template <class T>
  void text(const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      text(list[i]);
    }
    out += ']';
  }
  // Prints name:value pairs, separated by spaces, inside braces, using the first name each field
  // gives, not its JSON key.
  template <HasFields T>
  void text(const T& record) {
    out += '{';
    bool first = true;
    auto each = [&](std::string_view name, std::string_view, const auto& ref, auto... secret) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ':';
      // A field passed with a Secret argument prints its value only when empty and hiddenText
      // otherwise, so an unset secret still shows as unset.
      if constexpr (sizeof...(secret) > 0) {
        if (isEmpty(ref)) {
          text(ref);
        } else {
          out += hiddenText;
        }
      } else {
        text(ref);
      }
    };
    // Visit holds the lambda by reference so that fields() can call it with any argument list;
    // fields() is non-const, but this visitor only reads the members.
    Visit<decltype(each)> v{each};
    const_cast<T&>(record).fields(v);
    out += '}';
  }

  template <class F>
  struct Visit {
    F& f;
    template <class... A>
    void operator()(A&&... a) {
      f(std::forward<A>(a)...);
    }
  };

  // isEmpty exists only for string, byte and RawJSON fields, so a secret field of any other type
  // would not compile.
  static bool isEmpty(const std::string& s) { return s.empty(); }
  static bool isEmpty(const std::vector<std::uint8_t>& b) { return b.empty(); }
  static bool isEmpty(const RawJSON& r) { return r.text.empty(); }
};

template <class T>
std::string textForm(const T& record) {
  Printer p;
  p.text(record);
  return p.out;
}

// Zero means unset; values from 1 to 4 and negative values are refused, and 5 or more is accepted.
bool invalidTimeout(int t) { return t != 0 && t < 5; }

// Speeds are in bytes per second, as EndpointConfig::Speed computes them.
constexpr std::uint64_t minSpeed = 16384;
constexpr std::uint64_t minReceiveWindow = 65536;

}  // namespace

// Accepts digits, optional whitespace, an optional K, M, G or T multiplier in powers of 1024, then
// B for bytes or b for bits, and exactly ps. So 10 MBps gives 10<<20 = 10485760, and 8 Kbps gives
// 8192/8 = 1024. A lowercase multiplier, any other form or an overflow gives 0.
std::uint64_t stringToBps(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  int shift = 0;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift) ++i;
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    // A number beyond 64 bits is no speed anyone means.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A shift that would push bits off the top is refused; for K, n must be at most max>>10.
  if (shift && n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return 0;
  n <<= shift;
  return bits ? n / 8 : n;
}

base::Error Relay::Check() const {
  static const Error noListen = Error::New("no relay listen address");
  static const Error noRemote = Error::New("no relay remote address");
  static const Error badTimeout = Error::New("invalid relay timeout");
  // Checks run in order and the first failure is returned.
  if (Listen.empty()) return noListen;
  if (Remote.empty()) return noRemote;
  if (invalidTimeout(Timeout)) return badTimeout;
  return {};
}

std::string Relay::String() const { return textForm(*this); }

base::Result<linkSpeed> EndpointConfig::Speed() const {
  static const Error invalidFormat = Error::New("invalid speed format");
  auto one = [](const std::string& text, int mbps) -> std::pair<std::uint64_t, bool> {
    // An empty text falls back to the Mbps number times 125000, the bytes per second in one
    // megabit per second, so 100 gives 12500000. Text, when present, is parsed by stringToBps,
    // where 0 means an invalid format.
    if (text.empty()) return {static_cast<std::uint64_t>(static_cast<std::int64_t>(mbps)) * 125000, true};
    std::uint64_t v = stringToBps(text);
    return {v, v != 0};
  };
  auto [up, upOk] = one(Up, UpMbps);
  if (!upOk) return invalidFormat;
  auto [down, downOk] = one(Down, DownMbps);
  if (!downOk) return invalidFormat;
  return linkSpeed{up, down};
}

// Requires at least one mode, then valid timeouts, relay remotes, a server address, speeds and
// receive windows; the first failure is returned.
base::Error ClientConfig::Check() const {
  if (SOCKS5.Listen.empty() && HTTP.Listen.empty() && TUN.Name.empty() && TCPRelay.Listen.empty() &&
      UDPRelay.Listen.empty() && TCPRelays.empty() && UDPRelays.empty() && TCPTProxy.Listen.empty() &&
      UDPTProxy.Listen.empty() && TCPRedirect.Listen.empty()) {
    return Error::New("please enable at least one mode");
  }
  if (invalidTimeout(SOCKS5.Timeout)) return Error::New("invalid SOCKS5 timeout");
  if (invalidTimeout(HTTP.Timeout)) return Error::New("invalid HTTP timeout");
  // TUN's timeout floor is 4, one below the other modes.
  if (TUN.Timeout != 0 && TUN.Timeout < 4) return Error::New("invalid TUN timeout");
  if (!TCPRelay.Listen.empty() && TCPRelay.Remote.empty()) return Error::New("no TCP relay remote address");
  if (!UDPRelay.Listen.empty() && UDPRelay.Remote.empty()) return Error::New("no UDP relay remote address");
  if (invalidTimeout(TCPRelay.Timeout)) return Error::New("invalid TCP relay timeout");
  if (invalidTimeout(UDPRelay.Timeout)) return Error::New("invalid UDP relay timeout");
  for (const auto& r : TCPRelays) {
    if (Error err = r.Check(); err.failed()) return err;
  }
  for (const auto& r : UDPRelays) {
    if (Error err = r.Check(); err.failed()) return err;
  }
  if (invalidTimeout(TCPTProxy.Timeout)) return Error::New("invalid TCP TProxy timeout");
  if (invalidTimeout(UDPTProxy.Timeout)) return Error::New("invalid UDP TProxy timeout");
  if (invalidTimeout(TCPRedirect.Timeout)) return Error::New("invalid TCP Redirect timeout");
  if (Server.empty()) return Error::New("no server address");
  auto speed = Speed();
  // Both client speeds must reach 16384, so a zero, unset speed is refused here.
  if (!speed || speed->up < minSpeed || speed->down < minSpeed) return Error::New("invalid speed");
  if ((ReceiveWindowConn != 0 && ReceiveWindowConn < minReceiveWindow) ||
      (ReceiveWindow != 0 && ReceiveWindow < minReceiveWindow)) {
    return Error::New("invalid receive window size");
  }
  // The deprecation warnings appear only once every check has passed.
  if (!TCPRelay.Listen.empty()) processLogger().warn("'relay_tcp' is deprecated, please use 'relay_tcps' instead");
  if (!UDPRelay.Listen.empty()) {
    processLogger().warn("config 'relay_udp' is deprecated, please use 'relay_udps' instead");
  }
  return {};
}

base::Error ServerConfig::Check() const {
  if (Listen.empty()) return Error::New("no listen address");
  // The server needs either ACME domains or both a certificate file and a key file.
  if (ACME.Domains.empty() && (CertFile.empty() || KeyFile.empty())) {
    return Error::New("ACME domain or TLS cert not provided");
  }
  auto speed = Speed();
  // Unlike the client, the server accepts a speed of 0; only a non-zero speed below the minimum is
  // refused.
  if (!speed || (speed->up != 0 && speed->up < minSpeed) || (speed->down != 0 && speed->down < minSpeed))
    return Error::New("invalid speed");
  if ((ReceiveWindowConn != 0 && ReceiveWindowConn < minReceiveWindow) ||
      (ReceiveWindowClient != 0 && ReceiveWindowClient < minReceiveWindow)) {
    return Error::New("invalid receive window size");
  }
  // Zero passes this check; only a negative count is refused.
  if (MaxConnClient < 0) return Error::New("invalid max connections per client");
  return {};
}

std::string ClientConfig::String() const { return textForm(*this); }
std::string ServerConfig::String() const { return textForm(*this); }

base::Result<ClientConfig> parseClientConfig(std::string_view bytes) {
  // The record is returned only when both decoding and Check succeed; otherwise the first error is
  // returned.
  auto c = decodeFile<ClientConfig>(bytes);
  if (!c) return c.error();
  if (Error err = c->Check(); err.failed()) return err;
  return c;
}

base::Result<ServerConfig> parseServerConfig(std::string_view bytes) {
  auto c = decodeFile<ServerConfig>(bytes);
  if (!c) return c.error();
  if (Error err = c->Check(); err.failed()) return err;
  return c;
}

}  // namespace cmd
