/*
 * Pairs each net::Errc code with its message text, and errorOf returns the table's error for a
 * code.
 */
#include "net/errors.h"

namespace net {
namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::closed, "use of closed connection"},
    {Errc::controlInHost, "control character in host"},
};
}  // namespace

const base::Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }
}  // namespace net
