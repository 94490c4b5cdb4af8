// The transports' well-known errors.
#pragma once

#include "base/error.h"

namespace transport {

enum class Errc {
  noIPv4Address,
  noIPv6Address,
  noAddress,
  noDestinationAddress,
  // A SOCKS5 server's answers.
  socksUserPass,
  socksAuthMethod,
  socksAddrType,
  invalidIPv4,
  invalidIPv6,
  invalidDomain,
  // SOCKS5 UDP records.
  socksVersion,
  recordAddrType,
  shortDatagram,
};
const base::Error& errorOf(Errc code) noexcept;

}  // namespace transport
