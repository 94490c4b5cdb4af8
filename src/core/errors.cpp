/*
 * Maps each listed core error code to its message text, and hands out its Error by reference.
 */
#include "core/errors.h"

namespace core {
namespace {
// The lookup table behind errorOf, one entry per code that has text.
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::fieldTooLong, "record field longer than 65535 bytes"},
    {Errc::clientClosed, "closed"},
};
}  // namespace

const base::Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }
}  // namespace core
