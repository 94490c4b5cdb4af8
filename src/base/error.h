// Errors are values. An Error is either empty (no error) or carries the exact
// text the system reports. Well-known errors are singletons compared by
// identity; platform errors keep their OS text and error_code.
#pragma once

#include <fmt/format.h>

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace base {

// Marks errors of one kind that carry a number (e.g. a size limit), so callers
// can test for the kind and read the number.
struct ErrorTag {
  const char* name;
};

class Error {
 public:
  Error() noexcept = default;

  // A new error value with its own identity.
  static Error New(std::string text);
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // A platform error: keeps the OS text and code. End of stream becomes eof().
  static Error FromCode(const std::error_code& ec);
  static Error FromCode(const boost::system::error_code& ec);
  // The platform error a failed system call left in errno.
  static Error FromErrno(int e);

  // An error of the given kind carrying a number.
  static Error Tagged(const ErrorTag& tag, std::int64_t value, std::string text);
  // The number of the first error of that kind in the chain, if any.
  std::optional<std::int64_t> valueOf(const ErrorTag& tag) const noexcept;

  // No truth value: "if (x)" means "it worked" for a Result, so for an Error
  // callers name the state they test.
  bool failed() const noexcept { return rec_ != nullptr; }
  bool ok() const noexcept { return rec_ == nullptr; }

  // The full text ("" for no error).
  const std::string& text() const noexcept;
  // The platform code this error carries (possibly through wrapping).
  std::error_code code() const noexcept;

  // "prefix: text", still matching is() against this error and its causes.
  Error wrap(std::string_view prefix) const;

  // True when this error is target or wraps it; also when both carry the same
  // non-zero platform code.
  bool is(const Error& target) const noexcept;

  // Identity: the same value (copies of one error compare equal).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rec_ == b.rec_; }

 private:
  struct Rec {
    std::string text;
    std::error_code code;
    std::shared_ptr<const Rec> cause;
    const ErrorTag* tag = nullptr;
    std::int64_t value = 0;
  };
  explicit Error(std::shared_ptr<const Rec> r) : rec_(std::move(r)) {}
  std::shared_ptr<const Rec> rec_;
};

// A module's well-known errors are one table: an enum of codes 0, 1, 2, ...
// and a row with the system's text for each, in code order. Each code's Error
// is made once, on first use, and handed out by reference, so callers compare
// with is() as with any other well-known error.
template <class Code>
struct ErrorText {
  Code code;
  std::string_view text;
};

template <class Code, std::size_t N>
constexpr bool inCodeOrder(const ErrorText<Code> (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].code) != i) return false;
  }
  return true;
}

template <const auto& Rows>
class ErrorTable {
  using Row = std::remove_cvref_t<decltype(Rows[0])>;
  static constexpr std::size_t size = std::size(Rows);
  // A row out of place would hand out another code's text.
  static_assert(inCodeOrder(Rows), "error table rows must follow the order of their codes");

 public:
  using Code = decltype(Row::code);

  static const Error& get(Code code) noexcept {
    static const std::array<Error, size> errors = [] {
      std::array<Error, size> made;
      for (std::size_t i = 0; i < size; ++i) made[i] = Error::New(std::string(Rows[i].text));
      return made;
    }();
    return errors[static_cast<std::size_t>(code)];
  }
};

// This module's own.
enum class Errc {
  eof,            // "EOF": a source ended normally
  unexpectedEOF,  // "unexpected EOF": a source ended in the middle of a fixed-size field
  timeout,        // "i/o timeout": a deadline passed before an operation completed
  emptyResult,    // "empty result": a Result that was never given a value
};
const Error& errorOf(Errc code) noexcept;

inline const Error& eof() noexcept { return errorOf(Errc::eof); }
inline const Error& unexpectedEOF() noexcept { return errorOf(Errc::unexpectedEOF); }
inline const Error& timeout() noexcept { return errorOf(Errc::timeout); }

inline bool isTimeout(const Error& e) noexcept { return e.is(timeout()); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
