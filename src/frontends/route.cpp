/*
 * Builds the access-control router for the client's entry points: rules decide when an engine is
 * given, otherwise everything is proxied, and hosts are resolved through the transport.
 */
#include "frontends/route.h"

#include "net/host_port.h"

namespace frontends {

namespace {

base::Task<acl::Lookup> lookupWithPreference(std::string host, const transport::ClientTransport* transport) {
  acl::Lookup out;
  // isDomain is set when host does not parse as an IP literal; the lookup runs either way.
  out.isDomain = !net::parseIPZone(host).first;
  auto r = co_await transport->resolveIPAddr(std::move(host));
  if (r) {
    out.addr = *r;
  } else {
    out.err = r.error();
  }
  co_return out;
}

}  // namespace

acl::Router clientRouter(std::shared_ptr<const acl::Engine> engine, const transport::ClientTransport* transport,
                         base::Error blocked) {
  acl::RouterOptions o;
  if (engine) o.match = acl::matchWith(std::move(engine));
  o.withoutRules = acl::Action::proxy;
  o.lookup = [transport](std::string host) { return lookupWithPreference(std::move(host), transport); };
  o.blocked = std::move(blocked);
  o.noAddress = transport::errNoAddress();
  return acl::Router(std::move(o));
}

}  // namespace frontends
