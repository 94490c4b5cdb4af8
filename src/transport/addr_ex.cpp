/*
 * Formats the destination for dialling, putting brackets around any host that contains a colon.
 */
#include "transport/addr_ex.h"

namespace transport {

std::string AddrEx::String() const {
  const std::string host = IPAddr ? IPAddr->toString() : std::string();
  const std::string port = std::to_string(Port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace transport
