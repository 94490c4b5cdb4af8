// An outbound destination as the server builds it from a client's request.
#pragma once

#include <optional>
#include <string>

#include "net/addr.h"

namespace transport {

struct AddrEx {
  // The name the client asked for; empty when it gave an IP literal.
  std::string Domain;
  // The literal, or the address the name resolved to.
  std::optional<net::IPAddr> IPAddr;
  int Port = 0;

  // "ip:port", "[ipv6%zone]:port", ":port" without an address; the domain
  // never appears, so the text is always dialable without a lookup.
  std::string String() const;
};

}  // namespace transport
