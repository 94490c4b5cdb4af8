/*
 * Gives each resolver error code one shared error value, found in a fixed table that pairs each
 * code with its message text.
 */
#include "dns/errors.h"

namespace dns {
namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::malformed, "cannot unmarshal DNS message"},
    {Errc::mismatch, "DNS answer does not match the query"},
    {Errc::answerTooLarge, "DNS answer too large"},
};
}  // namespace

const base::Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }
}  // namespace dns
