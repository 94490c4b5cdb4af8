/*
 * Opens the upstream connection for one proxied request. Dial splits host and port, asks the ACL
 * engine for a verdict when one is set, reports the request, and hands the verdict to
 * dialByVerdict. That function picks a direct TCP dial, the tunnel client, a block error or a dial
 * to a hijack address. Failures go to ErrorFunc and come back in the DialResult.
 * NewProxyHTTPServer only fills a ProxyHandler's fields and creates its idle pool.
 */
#include "http/proxy.h"
#include "utils/addr.h"

namespace http {

using base::Error;
using base::Result;
using base::Task;

namespace {
// Messages for the Errc values; errorOf looks a code up in this table through base::ErrorTable.
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::blocked, "blocked by ACL"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

namespace {

// Reattaches the zone, so a link-local IPv6 address keeps its interface when dialed.
net::Endpoint endpointOf(const net::IPAddr& a, std::uint16_t port) { return {net::withZone(a.ip, a.zone), port}; }

// addr is the original host:port text, used as is for the tunnel dial; port is the parsed port
// used by the direct and hijack dials.
Task<Result<std::shared_ptr<net::Conn>>> dialByVerdict(const ProxyHandler& h, const std::string& addr,
                                                       std::uint16_t port, const acl::MatchResult& m) {
  switch (m.action) {
    case acl::Action::direct:
      // The engine may have tried to resolve the host and failed; that error is returned before
      // the missing-address check.
      if (m.err.failed()) co_return m.err;
      if (!m.addr) co_return transport::errNoAddress();
      co_return co_await h.Transport->DialTCP(endpointOf(*m.addr, port));
    case acl::Action::proxy:
      co_return co_await h.VeClient->DialTCP(addr);
    case acl::Action::block:
      co_return errBlocked();
    case acl::Action::hijack: {
      // For hijack, m.arg names the replacement host, resolved with the transport's address-family
      // preference and then dialed on the original port.
      auto ip = co_await transport::resolveIPAddrWithPreference(m.arg, h.Transport->resolvePreference);
      if (!ip) co_return ip.error();
      co_return co_await h.Transport->DialTCP(endpointOf(*ip, port));
    }
  }
  // Reached only for an action value outside the cases above.
  co_return Error::Format("unknown action {}", static_cast<int>(m.action));
}

}  // namespace

Task<DialResult> ProxyHandler::Dial(std::string addr) const {
  auto [host, port, splitErr] = utils::SplitHostPort(addr);
  if (splitErr.failed()) {
    ErrorFunc(addr, splitErr);
    // The third DialResult field is set only for this split failure, never for the dial failures
    // below.
    co_return DialResult{nullptr, splitErr, true};
  }
  acl::MatchResult m;  // without an engine: through the tunnel, nothing resolved
  if (ACLEngine) m = co_await ACLEngine->ResolveAndMatch(host, port, false);
  // RequestFunc sees the verdict before any dial, so blocked requests are reported too.
  RequestFunc(addr, m.action, m.arg);
  auto conn = co_await dialByVerdict(*this, addr, port, m);
  if (!conn) {
    ErrorFunc(addr, conn.error());
    co_return DialResult{nullptr, conn.error()};
  }
  co_return DialResult{std::move(conn).value(), {}};
}

Result<std::shared_ptr<ProxyHandler>> NewProxyHTTPServer(std::shared_ptr<core::TunnelClient> client,
                                                         const transport::ClientTransport* transport,
                                                         base::Duration idleTimeout,
                                                         std::shared_ptr<const acl::Engine> engine,
                                                         AuthCallback authFunc, RequestCallback requestFunc,
                                                         ErrorCallback errorFunc) {
  auto h = std::make_shared<ProxyHandler>();
  h->VeClient = std::move(client);
  h->Transport = transport;
  h->IdleTimeout = idleTimeout;
  h->ACLEngine = std::move(engine);
  h->AuthFunc = std::move(authFunc);
  h->RequestFunc = std::move(requestFunc);
  h->ErrorFunc = std::move(errorFunc);
  // The idle pool gets the same timeout as IdleTimeout.
  h->pool_ = std::make_shared<IdlePool>(idleTimeout);
  return h;
}

}  // namespace http
