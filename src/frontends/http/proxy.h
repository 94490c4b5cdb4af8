// The client's HTTP entry point: a forward proxy for absolute-form requests
// (every method, bodies streamed) and CONNECT. Every outgoing connection
// goes through one dial function, which asks access control and then
// tunnels, connects directly, diverts or refuses, as the SOCKS5 entry point
// does. Never logs: dials and dial failures go to the two callbacks, which
// are called from many connections at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "acl/engine.h"
#include "acl/route.h"
#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "frontends/http/idle_pool.h"
#include "net/stream.h"
#include "transport/transport.h"

namespace http {

using AuthCallback = std::function<bool(const std::string& user, const std::string& password)>;
using RequestCallback = std::function<void(const std::string& reqAddr, acl::Action action, const std::string& arg)>;
using ErrorCallback = std::function<void(const std::string& reqAddr, const base::Error& err)>;

inline constexpr const char* authRealm = "velmoric client";
// Longest request line and header block accepted from an application.
inline constexpr std::uint32_t maxRequestHeaderBytes = 64 * 1024;
// How long an application connection may take to send a whole request head,
// the wait between kept-alive requests included (over TLS the handshake
// gets as long again); then it is closed, so that silent or trickling
// clients cannot hold the proxy's descriptors.
inline constexpr base::Duration defaultRequestHeadTimeout = std::chrono::seconds(60);

enum class Errc { blocked };
const base::Error& errorOf(Errc code) noexcept;
inline const base::Error& errBlocked() noexcept { return errorOf(Errc::blocked); }  // "blocked by ACL"

struct DialResult {
  std::shared_ptr<net::Conn> conn;
  base::Error err;
  bool badAddress = false;  // the address text itself was at fault
};

// What the proxy reports, from many connections at once. Both members are
// required.
struct ProxyEvents {
  RequestCallback request;  // a dial with its verdict, before it is carried out
  ErrorCallback error;      // a dial that failed
};

struct ProxyOptions {
  std::shared_ptr<core::TunnelClient> client;
  const transport::ClientTransport* transport = nullptr;  // outlives the handler
  base::Duration idleTimeout{};                           // destination connections; zero: kept
  std::shared_ptr<const acl::Engine> aclEngine;           // none: everything through the tunnel
  AuthCallback authFunc;                                  // none: no authentication
  ProxyEvents events;
  base::Duration requestHeadTimeout = defaultRequestHeadTimeout;  // zero: none
};

class ProxyHandler : public std::enable_shared_from_this<ProxyHandler> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  const transport::ClientTransport* Transport = nullptr;  // outlives the handler
  base::Duration IdleTimeout{};                           // destination connections; zero: kept
  acl::Router Router;                                     // without rules: everything through the tunnel
  AuthCallback AuthFunc;                                  // none: no authentication
  ProxyEvents Events;

  // Serves one application connection, request after request while it
  // stays open, and closes it.
  base::Task<void> serveConn(std::shared_ptr<net::Conn> conn);

  // The one way out: addr is host:port.
  base::Task<DialResult> Dial(std::string addr) const;

  IdlePool& idlePool() { return *pool_; }
  base::Duration requestHeadTimeout() const { return requestHeadTimeout_; }

  // The application connections being served: the listeners start each
  // one's task here, so that stop() ends it.
  base::TaskGroup& connections() { return connections_; }
  // Cancels the connections it serves, waits for their end and closes the
  // parked destination connections. It blocks: not from the thread they run
  // on.
  void stop();

 private:
  friend base::Result<std::shared_ptr<ProxyHandler>> NewProxyHTTPServer(ProxyOptions options);
  std::shared_ptr<IdlePool> pool_;
  base::Duration requestHeadTimeout_{};
  base::TaskGroup connections_;
};

// Never fails.
base::Result<std::shared_ptr<ProxyHandler>> NewProxyHTTPServer(ProxyOptions options);

}  // namespace http
