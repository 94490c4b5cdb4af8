#include "cmd/resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "base/local_frames.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "net/host_port.h"

namespace cmd {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr std::uint16_t plainPort = 53;
constexpr std::uint16_t tlsPort = 853;

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool hasValidPort(std::string_view address) { return std::get<2>(net::splitHostPort(address)).ok(); }

// One address for the host through the process resolver in force: an IP
// literal as it is, for a name its first IPv4 address, else its first one.
Task<Result<net::IPAddr>> lookupOnce(std::string host) {
  if (auto [ip, zone] = net::parseIPZone(host); ip) {
    co_return net::IPAddr{zone.empty() ? *ip : net::withZone(*ip, zone), zone};
  }
  auto found = co_await processResolver()->lookupIPAddr(host);
  if (!found) co_return found.error();
  if (found->empty()) co_return Error::Format("lookup {}: no such host", host);
  for (const auto& a : *found) {
    if (a.isIPv4()) co_return a;
  }
  co_return found->front();
}

// A resolver text read, before its server's name is looked up.
struct ReadText {
  ResolverSpec spec;
  std::string host;  // of the server, to look up
  std::uint16_t port = 0;
  bool bootstrap = false;  // the looked-up address is the client's bootstrap address
};

Result<ReadText> read(std::string text) {
  if (net::parseIP(text)) text = "udp://" + net::joinHostPort(text, plainPort);

  ReadText r;
  if (hasPrefix(text, "udp://") || hasPrefix(text, "tcp://")) {
    r.spec.identifier = hasPrefix(text, "udp://") ? "dns-udp" : "dns-tcp";
    std::string address = text.substr(6);
    if (address.empty()) return errInvalidSyntax();
    if (!hasValidPort(address)) address = net::joinHostPort(address, plainPort);
    auto [host, port, err] = net::splitHostPort(address);
    if (err.failed()) return err;
    r.spec.address = address;
    // A server given by name is looked up now, like a bootstrap address:
    // the client never asks the resolver it is part of for its own server.
    r.host = host;
    r.port = port;
    return r;
  }
  if (hasPrefix(text, "https://")) {
    auto u = boost::urls::parse_uri(text);
    if (!u) return Error::New(u.error().message());
    r.spec.identifier = "doh";
    r.spec.address = text;
    r.host = u->host_address();
    r.port = u->has_port() && !u->port().empty() ? u->port_number() : 443;
    r.bootstrap = true;
    return r;
  }
  const bool tls = hasPrefix(text, "tls://");
  if (tls || hasPrefix(text, "quic://")) {
    r.spec.identifier = tls ? "dot" : "doq";
    std::string address = text.substr(tls ? 6 : 7);
    if (address.empty()) return errInvalidSyntax();
    r.host = address;
    if (hasValidPort(address)) {
      r.host = std::get<0>(net::splitHostPort(address));
    } else {
      address = net::joinHostPort(address, tlsPort);
    }
    auto [h, port, err] = net::splitHostPort(address);
    if (err.failed()) return err;
    r.spec.address = address;
    r.port = port;
    r.bootstrap = true;
    return r;
  }
  return errInvalidSyntax();
}

constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::invalidSyntax, "invalid syntax"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<ResolverSpec>> parseResolver(std::string text) {
  auto r = read(std::move(text));
  if (!r) co_return r.error();
  auto addr = co_await lookupOnce(r->host);
  if (!addr) co_return addr.error();
  ResolverSpec spec = std::move(r->spec);
  if (r->bootstrap) spec.bootstrap = addr->toString();
  spec.server = net::Endpoint(addr->ip, r->port);
  spec.serverName = r->host;
  co_return spec;
}
VELMORIC_LOCAL_FRAMES_END

Result<std::shared_ptr<net::Resolver>> newResolver(const ResolverSpec& spec, dns::TLSOptions tls) {
  tls.serverName = spec.serverName;
  std::unique_ptr<dns::Transport> transport;
  if (spec.identifier == "dns-udp") {
    transport = dns::newUDPTransport(spec.server);
  } else if (spec.identifier == "dns-tcp") {
    transport = dns::newTCPTransport(spec.server);
  } else if (spec.identifier == "dot") {
    auto t = dns::newTLSTransport(spec.server, std::move(tls));
    if (!t) return t.error();
    transport = std::move(*t);
  } else if (spec.identifier == "doh") {
    auto t = dns::newHTTPSTransport(spec.address, spec.server, std::move(tls));
    if (!t) return t.error();
    transport = std::move(*t);
  } else if (spec.identifier == "doq") {
    transport = dns::newQUICTransport(spec.server, std::move(tls));
  } else {
    return errInvalidSyntax();
  }
  auto client = std::make_shared<dns::Client>(std::move(transport));
  auto cache = std::make_shared<dns::Cache>(std::move(client));
  return std::shared_ptr<net::Resolver>(std::make_shared<dns::Resolver>(std::move(cache)));
}

Error setResolver(const std::string& text) {
  // Start-up runs before the runners' I/O threads exist: the set-up lookups
  // get a context of their own on this thread.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Result<ResolverSpec> spec;
  asio::co_spawn(io, parseResolver(text), [&](std::exception_ptr e, Result<ResolverSpec> r) {
    spec = e ? Result<ResolverSpec>(Error::New("resolver set-up failed")) : std::move(r);
    work.reset();
  });
  io.run();
  if (!spec) return spec.error();
  auto resolver = newResolver(*spec);
  if (!resolver) return resolver.error();
  setProcessResolver(std::move(*resolver));
  return {};
}

}  // namespace cmd
