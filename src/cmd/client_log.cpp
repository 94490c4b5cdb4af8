/*
 * Turns each report from the client's local entry points into one log record for the process
 * logger, with client and destination addresses masked by the process-wide IP masker first.
 * Request and connection reports become debug records. Error reports go through logEnd, which
 * writes a debug record for the end each mode counts as routine and an info record, with the error
 * attached, for any other. HTTP errors skip logEnd and are always info. userPasswordCheck builds a
 * predicate that accepts one fixed user and password pair.
 */
#include "cmd/client_log.h"

#include "base/digest.h"
#include "cmd/auth/server_auth.h"
#include "cmd/ip_masker.h"
#include "frontends/relay/udp_relay.h"
#include "logging/logger.h"

namespace cmd {

namespace {

std::string masked(const std::string& address) { return processIPMasker().mask(address); }
// An endpoint is first rendered as text with net::toString, so both overloads mask the same
// textual form through one masker.
std::string masked(const net::Endpoint& address) { return masked(net::toString(address)); }

// A routine end (the peer closed, the session went quiet) is a debug record;
// any other end is worth an info record with the error.
void logEnd(const base::Error& err, bool routine, std::string_view routineMsg, std::string_view errorMsg,
            logging::Fields fields) {
  if (routine) {
    processLogger().debug(routineMsg, fields);
    return;
  }
  // fields arrives by value, so adding the error changes only this record's copy.
  fields.push_back({"error", err});
  processLogger().info(errorMsg, fields);
}

}  // namespace

std::function<bool(const std::string&, const std::string&)> userPasswordCheck(std::string user, std::string password) {
  // The lambda owns moved copies of the pair, so the returned predicate stays valid after the
  // caller's strings are gone.
  return [user = std::move(user), password = std::move(password)](const std::string& u, const std::string& p) {
    // Both compared before deciding, so the time taken says nothing about
    // which one was wrong.
    const bool userOK = base::sameBytes(u, user);
    const bool passwordOK = base::sameBytes(p, password);
    return userOK && passwordOK;
  };
}

void socks5TCPRequestFunc(const net::Endpoint& client, const std::string& reqAddr, acl::Action action,
                          const std::string& arg) {
  processLogger().debug(
      "SOCKS5 TCP request",
      {{"src", masked(client)}, {"dst", masked(reqAddr)}, {"action", auth::actionToString(action, arg)}});
}

void socks5TCPErrorFunc(const net::Endpoint& client, const std::string& reqAddr, const base::Error& err) {
  // Only an exact match with base::eof() is routine here; any other error becomes an info record
  // carrying the error.
  logEnd(err, err == base::eof(), "SOCKS5 TCP EOF", "SOCKS5 TCP error",
         {{"src", masked(client)}, {"dst", masked(reqAddr)}});
}

void socks5UDPAssociateFunc(const net::Endpoint& client) {
  processLogger().debug("SOCKS5 UDP associate", {{"src", masked(client)}});
}

void socks5UDPErrorFunc(const net::Endpoint& client, const base::Error& err) {
  logEnd(err, err == base::eof(), "SOCKS5 UDP EOF", "SOCKS5 UDP error", {{"src", masked(client)}});
}

void httpRequestFunc(const std::string& reqAddr, acl::Action action, const std::string& arg) {
  processLogger().debug("HTTP request", {{"dst", masked(reqAddr)}, {"action", auth::actionToString(action, arg)}});
}

void httpErrorFunc(const std::string& reqAddr, const base::Error& err) {
  // HTTP has no routine end, so every error, even an EOF, is logged at info.
  processLogger().info("HTTP error", {{"dst", masked(reqAddr)}, {"error", err}});
}

void tcpRelayConnFunc(const net::Endpoint& client) {
  processLogger().debug("TCP relay request", {{"src", masked(client)}});
}

void tcpRelayErrorFunc(const net::Endpoint& client, const base::Error& err) {
  logEnd(err, err == base::eof(), "TCP relay EOF", "TCP relay error", {{"src", masked(client)}});
}

void udpRelayConnFunc(const net::Endpoint& client) {
  processLogger().debug("UDP relay request", {{"src", masked(client)}});
}

void udpRelayErrorFunc(const net::Endpoint& client, const base::Error& err) {
  // A UDP relay session ends routinely with relay::errSessionInactive rather than EOF; only that
  // exact error is logged at debug.
  logEnd(err, err == relay::errSessionInactive(), "UDP relay session closed", "UDP relay error",
         {{"src", masked(client)}});
}

void tcpTProxyConnFunc(const net::Endpoint& client, const net::Endpoint& dst) {
  processLogger().debug("TCP TProxy request", {{"src", masked(client)}, {"dst", masked(dst)}});
}

void tcpTProxyErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err) {
  logEnd(err, err == base::eof(), "TCP TProxy EOF", "TCP TProxy error",
         {{"src", masked(client)}, {"dst", masked(dst)}});
}

void udpTProxyConnFunc(const net::Endpoint& client, const net::Endpoint& dst) {
  processLogger().debug("UDP TProxy request", {{"src", masked(client)}, {"dst", masked(dst)}});
}

void udpTProxyErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err) {
  // The socket's read time-out ends a flow, bare or wrapped in the
  // operation's error.
  logEnd(err, base::isTimeout(err), "UDP TProxy session closed", "UDP TProxy error",
         {{"src", masked(client)}, {"dst", masked(dst)}});
}

void tcpRedirectConnFunc(const net::Endpoint& client, const net::Endpoint& dst) {
  processLogger().debug("TCP Redirect request", {{"src", masked(client)}, {"dst", masked(dst)}});
}

void tcpRedirectErrorFunc(const net::Endpoint& client, const net::Endpoint& dst, const base::Error& err) {
  logEnd(err, err == base::eof(), "TCP Redirect EOF", "TCP Redirect error",
         {{"src", masked(client)}, {"dst", masked(dst)}});
}

}  // namespace cmd
