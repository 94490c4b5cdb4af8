// Result<T>: a value or an Error, never both.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class Result {
 public:
  // Asio's plumbing default-constructs results before assigning them.
  Result() : err_(errorOf(Errc::emptyResult)) {}
  Result(T v) : v_(std::move(v)) {}        // NOLINT(google-explicit-constructor)
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return err_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }

  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }

 private:
  std::optional<T> v_;
  Error err_;
};

}  // namespace base
