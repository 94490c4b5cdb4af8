// The custom DNS resolver setting: a resolver text names a DNS server and
// how to reach it; setResolver installs a client for it, with a response
// cache, as the process resolver.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "dns/transport.h"
#include "net/addr.h"
#include "net/resolver.h"

namespace cmd {

enum class Errc { invalidSyntax };
const base::Error& errorOf(Errc code) noexcept;

// "invalid syntax": a resolver text of no known form.
inline const base::Error& errInvalidSyntax() noexcept { return errorOf(Errc::invalidSyntax); }

// What a resolver text asks for.
struct ResolverSpec {
  std::string identifier;  // "dns-udp", "dns-tcp", "doh", "dot", "doq"
  std::string address;     // the server's host:port, or for "doh" the URL
  std::string bootstrap;   // the address the server's name stood for at set-up; empty for UDP and TCP
  net::Endpoint server;    // where the client connects
  std::string serverName;  // the name its certificate must carry (TLS, HTTPS, QUIC)
};

// Reads a resolver text; names are looked up once, now, through the process
// resolver in force.
base::Task<base::Result<ResolverSpec>> parseResolver(std::string text);

// The resolver for a parsed text: its DNS client behind a response cache.
// tls.serverName is taken from the parsed text; tls.caFile stays as given (empty:
// the system's trust store).
base::Result<std::shared_ptr<net::Resolver>> newResolver(const ResolverSpec& spec, dns::TLSOptions tls = {});

// Parses the text and installs its resolver as the process resolver. On
// error nothing has changed.
base::Error setResolver(const std::string& text);

}  // namespace cmd
