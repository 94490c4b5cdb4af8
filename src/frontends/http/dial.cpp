/*
 * Turns a requested host:port into a connection for the HTTP proxy. Dial normalises the host and
 * asks the router for a verdict. It then reports the request and dials either through VeClient or
 * directly through Transport. NewProxyHTTPServer copies the options into a new ProxyHandler.
 */
#include "frontends/http/proxy.h"
#include "frontends/route.h"
#include "net/host_port.h"

namespace http {

using base::Error;
using base::Result;
using base::Task;

namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::blocked, "blocked by ACL"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

namespace {

net::Endpoint endpointOf(const net::IPAddr& a, std::uint16_t port) { return {net::withZone(a.ip, a.zone), port}; }

Task<Result<std::shared_ptr<net::Conn>>> dialByVerdict(const ProxyHandler& h, const std::string& addr,
                                                       std::uint16_t port, const acl::Verdict& v) {
  // A refused verdict returns its error without dialling.
  if (v.refused()) co_return v.err;
  // The proxy action passes the normalised host:port to VeClient unresolved; any other verdict
  // dials the verdict's address at the requested port, keeping its zone.
  if (v.action == acl::Action::proxy) co_return co_await h.VeClient->dialTCP(addr);
  co_return co_await h.Transport->dialTCP(endpointOf(*v.addr, port));
}

}  // namespace

Task<DialResult> ProxyHandler::Dial(std::string addr) const {
  auto [asked, port, splitErr] = net::splitHostPort(addr);
  // A split error skips requestHost, and both failures set badAddress, which proxy.cpp uses to
  // answer 400 instead of 502.
  auto host = splitErr.ok() ? net::requestHost(asked) : base::Result<std::string>(splitErr);
  if (!host) {
    Events.error(addr, host.error());
    co_return DialResult{nullptr, host.error(), true};
  }
  // addr is rebuilt from the normalised host, so events and the VeClient dial both see that form.
  addr = net::joinHostPort(*host, port);
  const acl::Verdict v = co_await Router.route(*host, port, acl::Protocol::tcp);
  Events.request(addr, v.action, v.arg);
  auto conn = co_await dialByVerdict(*this, addr, port, v);
  if (!conn) {
    Events.error(addr, conn.error());
    co_return DialResult{nullptr, conn.error()};
  }
  co_return DialResult{std::move(conn).value(), {}};
}

Result<std::shared_ptr<ProxyHandler>> NewProxyHTTPServer(ProxyOptions options) {
  auto h = std::make_shared<ProxyHandler>();
  h->VeClient = std::move(options.client);
  h->Transport = options.transport;
  h->IdleTimeout = options.idleTimeout;
  // The router uses the same transport and gets errBlocked as its refusal error.
  h->Router = frontends::clientRouter(std::move(options.aclEngine), options.transport, errBlocked());
  h->AuthFunc = std::move(options.authFunc);
  h->Events = std::move(options.events);
  h->pool_ = std::make_shared<IdlePool>(options.idleTimeout);
  h->requestHeadTimeout_ = options.requestHeadTimeout;
  return h;
}

}  // namespace http
