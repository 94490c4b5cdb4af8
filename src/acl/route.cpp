#include "acl/route.h"

namespace acl {

using base::Error;
using base::Task;

namespace {

// Holds the engine for as long as the call runs.
Task<MatchResult> matchOn(std::shared_ptr<const Engine> engine, std::string host, std::uint16_t port, bool isUDP) {
  co_return co_await engine->resolveAndMatch(std::move(host), port, isUDP);
}

// Why a looked-up host cannot be connected to; none when it can.
Error unreachable(const Lookup& l, const RouterOptions& o) {
  if (l.err.failed()) return l.isDomain && o.passUnresolvedNames ? Error{} : l.err;
  if (!l.addr && o.noAddress.failed()) return o.noAddress;
  return Error{};
}

// The kernel connects the unspecified address, in either family and in its
// IPv4-mapped form, to the local host: connecting to it would reach this
// host's own services whatever the rules say of its loopback addresses.
bool unspecifiedAddress(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_unspecified();
  }
  return ip.is_unspecified();
}

}  // namespace

const Error& errUnspecifiedDestination() {
  static const Error e = Error::New("unspecified destination address");
  return e;
}

MatchFunc matchWith(std::shared_ptr<const Engine> engine) {
  return [engine = std::move(engine)](std::string host, std::uint16_t port, bool isUDP) {
    return matchOn(engine, std::move(host), port, isUDP);
  };
}

Task<Verdict> Router::route(std::string host, std::uint16_t port, Protocol protocol) const {
  Verdict v;
  v.port = port;
  Lookup dst;
  if (options_.match) {
    MatchResult m = co_await options_.match(host, port, protocol == Protocol::udp);
    v.action = m.action;
    v.arg = std::move(m.arg);
    dst.addr = std::move(m.addr);
    dst.isDomain = m.isDomain;
    dst.err = std::move(m.err);
  } else {
    v.action = options_.withoutRules;
    if (v.action == Action::direct) dst = co_await options_.lookup(host);
  }

  if (options_.refuseUnresolved || v.action == Action::direct) {
    if (Error err = unreachable(dst, options_); err.failed()) {
      v.refusal = Refusal::unresolved;
      v.err = std::move(err);
      co_return v;
    }
  }

  switch (v.action) {
    case Action::direct:
    case Action::proxy:
      // Only where this end connects: a client passes a proxied request on
      // for the server to judge.
      if ((options_.refuseUnresolved || v.action == Action::direct) && dst.addr && unspecifiedAddress(dst.addr->ip)) {
        v.refusal = Refusal::unspecified;
        v.err = errUnspecifiedDestination();
        co_return v;
      }
      if (dst.isDomain) v.host = std::move(host);
      v.addr = std::move(dst.addr);
      co_return v;
    case Action::block:
      v.refusal = Refusal::blocked;
      v.err = options_.blocked;
      co_return v;
    case Action::hijack: {
      // The target replaces the host; the port stays the requested one.
      std::string target = v.arg;
      Lookup t = co_await options_.lookup(target);
      if (Error err = unreachable(t, options_); err.failed()) {
        v.refusal = Refusal::hijackUnresolved;
        v.err = std::move(err);
        co_return v;
      }
      if (t.isDomain) v.host = std::move(target);
      v.addr = std::move(t.addr);
      co_return v;
    }
  }
  v.refusal = Refusal::unknownAction;
  v.err = Error::Format("unknown action {}", static_cast<int>(v.action));
  co_return v;
}

}  // namespace acl
