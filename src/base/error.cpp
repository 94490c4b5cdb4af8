/*
 * Builds Error records and answers questions about their chains. Records are immutable and shared;
 * wrap makes a new record whose cause points at the old one, so valueOf, code and is walk
 * outward-in through the causes and stop at the first match.
 */
#include "base/error.h"
#include "base/result.h"

#include <boost/asio/error.hpp>

namespace base {

Error Error::New(std::string text) { return Error(std::make_shared<const Rec>(Rec{std::move(text), {}, nullptr})); }

Error Error::FromCode(const std::error_code& ec) {
  // An empty code means success and yields the empty Error.
  if (!ec) return {};
  return Error(std::make_shared<const Rec>(Rec{ec.message(), ec, nullptr}));
}

Error Error::FromErrno(int e) { return FromCode(std::error_code(e, std::system_category())); }

Error Error::FromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Mapped to the eof() singleton so is(eof()) matches it by identity.
  if (ec == boost::asio::error::eof) return eof();
  return Error(std::make_shared<const Rec>(Rec{ec.message(), static_cast<std::error_code>(ec), nullptr}));
}

Error Error::Tagged(const ErrorTag& tag, std::int64_t value, std::string text) {
  return Error(std::make_shared<const Rec>(Rec{std::move(text), {}, nullptr, &tag, value}));
}

std::optional<std::int64_t> Error::valueOf(const ErrorTag& tag) const noexcept {
  for (auto r = rec_.get(); r; r = r->cause.get()) {
    if (r->tag == &tag) return r->value;
  }
  return std::nullopt;
}

const std::string& Error::text() const noexcept {
  static const std::string empty;
  return rec_ ? rec_->text : empty;
}

std::error_code Error::code() const noexcept {
  for (auto r = rec_.get(); r; r = r->cause.get()) {
    if (r->code) return r->code;
  }
  return {};
}

Error Error::wrap(std::string_view prefix) const {
  // Wrapping no error stays no error.
  if (!rec_) return {};
  std::string t(prefix);
  t += ": ";
  t += rec_->text;
  // The new record carries no code; code() still reaches the cause's.
  return Error(std::make_shared<const Rec>(Rec{std::move(t), {}, rec_}));
}

bool Error::is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.rec_) return !rec_;
  for (auto r = rec_.get(); r; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
    // Two FromErrno(ENOENT) errors are different records but share the code, so is() holds, even
    // through wraps.
    if (r->code && r->code == target.rec_->code) return true;
  }
  return false;
}

namespace {
constexpr ErrorText<Errc> kErrors[] = {
    {Errc::eof, "EOF"},
    {Errc::unexpectedEOF, "unexpected EOF"},
    {Errc::timeout, "i/o timeout"},
    {Errc::emptyResult, "empty result"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return ErrorTable<kErrors>::get(code); }

}  // namespace base
