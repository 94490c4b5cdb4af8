// The client's SOCKS5 entry point: CONNECT through the tunnel, directly, to a
// diverted target or refused, as access control decides; UDP ASSOCIATE with
// a relay socket for the application. Never logs: every event goes to the
// callbacks, which are called from many connections at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acl/engine.h"
#include "acl/route.h"
#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/tunnel.h"
#include "net/addr.h"
#include "net/stream.h"
#include "socks5/codec.h"
#include "transport/transport.h"

namespace net {
class TCPConn;
}

namespace socks5 {

using AuthCallback = std::function<bool(const std::string& user, const std::string& password)>;
using TCPRequestCallback = std::function<void(const net::Endpoint& client, const std::string& reqAddr,
                                              acl::Action action, const std::string& arg)>;
using TCPErrorCallback =
    std::function<void(const net::Endpoint& client, const std::string& reqAddr, const base::Error& err)>;
using UDPAssociateCallback = std::function<void(const net::Endpoint& client)>;
using UDPErrorCallback = std::function<void(const net::Endpoint& client, const base::Error& err)>;

enum class Errc { commandNotSupported, badCredentials, blocked };
const base::Error& errorOf(Errc code) noexcept;
inline const base::Error& errCommandNotSupported() noexcept {
  return errorOf(Errc::commandNotSupported);
}  // "unsupported command"
inline const base::Error& errBadCredentials() noexcept {
  return errorOf(Errc::badCredentials);
}  // "invalid username or password"

// What the entry point reports, from many connections at once. Every member
// is required.
struct ServerEvents {
  TCPRequestCallback tcpRequest;  // a CONNECT with its verdict, before it is carried out
  TCPErrorCallback tcpError;      // once when a CONNECT ends or fails
  UDPAssociateCallback udpAssociate;
  UDPErrorCallback udpError;  // once when an association ends
};

struct ServerOptions {
  std::shared_ptr<core::TunnelClient> client;
  const transport::ClientTransport* transport = nullptr;  // outlives the server
  std::string listenAddr;
  AuthCallback authFunc;                         // none: no authentication
  base::Duration tcpTimeout{};                   // handshake deadline and copy idle limit; zero: none
  std::shared_ptr<const acl::Engine> aclEngine;  // none: everything through the tunnel
  bool disableUDP = false;
  ServerEvents events;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  std::shared_ptr<core::TunnelClient> VeClient;
  const transport::ClientTransport* Transport = nullptr;  // outlives the server
  AuthCallback AuthFunc;                                  // none: no authentication
  std::uint8_t Method = methodNoAuth;                     // the one method accepted
  net::Endpoint TCPAddr;
  base::Duration TCPTimeout{};  // handshake deadline and copy idle limit; zero: none
  acl::Router Router;           // without rules: everything through the tunnel
  bool DisableUDP = false;
  ServerEvents Events;

  // Returns only with the listen error or the first accept error; the
  // connections already accepted carry on.
  base::Task<base::Error> listenAndServe();
  // Cancels the connections it serves, and the tasks of their UDP
  // associations, and waits for their end. It blocks: not from the thread
  // they run on.
  void stop() { connections_.stop(); }

 private:
  // An association starts its relaying tasks here.
  friend base::Task<base::Error> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<net::TCPConn> conn,
                                           Address declared);
  base::TaskGroup connections_;
};

// Resolves the listen address now (a name is looked up); that error is the
// only failure.
base::Task<base::Result<std::shared_ptr<Server>>> NewServer(ServerOptions options);

// A reply with the zero bound address (0.0.0.0:0).
base::Task<base::Error> sendReply(net::Writer& conn, std::uint8_t rep);

}  // namespace socks5
