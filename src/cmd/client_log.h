// What the client's local entry points report, turned into log records:
// one record per report, client and destination addresses masked first.
// The entry points never log themselves; the runner hands them these.
#pragma once

#include <functional>
#include <string>

#include "acl/rules.h"
#include "base/error.h"
#include "net/addr.h"

namespace cmd {

// Accepts exactly the configured user and password (letter case counts).
std::function<bool(const std::string& user, const std::string& password)> userPasswordCheck(std::string user,
                                                                                            std::string password);

void socks5TCPRequestFunc(const net::Endpoint& client, const std::string& reqAddr, acl::Action action,
                          const std::string& arg);
void socks5TCPErrorFunc(const net::Endpoint& client, const std::string& reqAddr, const base::Error& err);
void socks5UDPAssociateFunc(const net::Endpoint& client);
void socks5UDPErrorFunc(const net::Endpoint& client, const base::Error& err);

void httpRequestFunc(const std::string& reqAddr, acl::Action action, const std::string& arg);
void httpErrorFunc(const std::string& reqAddr, const base::Error& err);

void tcpRelayConnFunc(const net::Endpoint& client);
void tcpRelayErrorFunc(const net::Endpoint& client, const base::Error& err);
void udpRelayConnFunc(const net::Endpoint& client);
void udpRelayErrorFunc(const net::Endpoint& client, const base::Error& err);

void tcpTProxyConnFunc(const net::Endpoint& client, const net::Endpoint& dst);
void tcpTProxyErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err);
void udpTProxyConnFunc(const net::Endpoint& client, const net::Endpoint& dst);
void udpTProxyErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err);
void tcpRedirectConnFunc(const net::Endpoint& client, const net::Endpoint& dst);
void tcpRedirectErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err);

}  // namespace cmd
