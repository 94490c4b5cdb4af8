/*
 * Maps each transport error code to fixed message text through a constant table that errorOf looks
 * up. Callers get a reference to a shared base::Error for each code rather than building one.
 */
#include "transport/errors.h"

namespace transport {
namespace {
// Entries follow the declaration order of Errc, one per enumerator.
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::noIPv4Address, "no IPv4 address"},
    {Errc::noIPv6Address, "no IPv6 address"},
    {Errc::noAddress, "no address"},
    {Errc::noDestinationAddress, "destination has no IP address"},
    {Errc::socksUserPass, "username or password error"},
    {Errc::socksAuthMethod, "unsupported auth method"},
    {Errc::socksAddrType, "unsupported address type"},
    {Errc::invalidIPv4, "invalid ipv4 address"},
    {Errc::invalidIPv6, "invalid ipv6 address"},
    {Errc::invalidDomain, "invalid domain address"},
    {Errc::socksVersion, "unsupported socks version"},
    {Errc::recordAddrType, "invalid address type"},
    {Errc::shortDatagram, "datagram too short"},
};
}  // namespace

const base::Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }
}  // namespace transport
