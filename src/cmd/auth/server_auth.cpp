/*
 * Turns the configured authentication mode into an AuthFunc and builds the log records for client
 * events. selectAuthMode parses the mode's JSON5 settings through passwordAuthFunc or
 * externalAuthFunc, whose providers are wrapped by checkAndLog so that their failures are logged.
 * authConnectFunc wraps any check so its outcome is logged with a masked address. A check given up
 * through coroutine cancellation logs nothing. The record builders return LogRecord values that
 * logRecord writes through processLogger().
 */
#include "cmd/auth/server_auth.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <map>
#include <vector>

#include "base/digest.h"
#include "cmd/auth/cmd_provider.h"
#include "cmd/auth/http_provider.h"
#include "json5/json5.h"

namespace auth {

using base::Error;
using base::Result;
using logging::Level;

namespace {

Error invalidConfig() { return Error::New("invalid config"); }

// The members of an object whose members are all texts.
std::optional<std::map<std::string, std::string>> textObject(const boost::json::value& v) {
  // Any member that is not a string rejects the whole object. Keys that appear twice keep the
  // later value.
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& kv : v.as_object()) {
    if (!kv.value().is_string()) return std::nullopt;
    out[std::string(kv.key())] = kv.value().as_string();
  }
  return out;
}

// null counts as an empty list.
std::optional<std::vector<std::string>> textList(const boost::json::value& v) {
  // Lets a null config pass as a password list rather than fall through to the object form.
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

// A check given up (its client has gone, or the server stops) has decided
// nothing: it writes no record.
bool givenUp(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Wraps a fixed verdict in a Task so synchronous checks share the asynchronous signature.
base::Task<auth::Verdict> verdict(bool ok, std::string msg) { co_return auth::Verdict{ok, std::move(msg), {}}; }

// Failures of the check itself go to the log; the client only sees the
// refusal. (Coroutines take what they use as parameters, so they do not
// depend on the lifetime of the function object that started them.)
template <class Provider>
base::Task<auth::Verdict> checkAndLog(std::shared_ptr<const Provider> p, const net::Endpoint& addr,
                                      std::span<const std::uint8_t> payload, std::uint64_t send, std::uint64_t recv) {
  auto v = co_await p->auth(addr, payload, send, recv);
  // Reads the cancellation state after the check returns, so a check cancelled while it ran does
  // not log its failure.
  if (v.failure && !givenUp(co_await boost::asio::this_coro::cancellation_state)) {
    // An HTTP status code is logged as "code"; every other failure is logged with its error.
    if (v.failure->code) {
      processLogger().error(v.failure->message, {{"code", *v.failure->code}});
    } else {
      processLogger().error(v.failure->message, {{"error", v.failure->error}});
    }
  }
  co_return v;
}

template <class Provider>
auth::AuthFunc loggingCheck(std::shared_ptr<const Provider> p) {
  // Captures the shared provider, so the provider lives as long as any copy of this function.
  return [p](const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send, std::uint64_t recv) {
    return checkAndLog(p, addr, payload, send, recv);
  };
}

base::Task<auth::Verdict> connectAndLog(auth::AuthFunc check, MaskFunc mask, const net::Endpoint& client,
                                        std::span<const std::uint8_t> payload, std::uint64_t send, std::uint64_t recv) {
  auto v = co_await check(client, payload, send, recv);
  // A cancelled check returns its verdict without logging a connect or reject record.
  if (givenUp(co_await boost::asio::this_coro::cancellation_state)) co_return v;
  // The masked text is used for logging only; the check receives the real address.
  auto src = mask(net::toString(client));
  if (v.ok) {
    processLogger().info("Client connected", {{"src", src}});
  } else {
    processLogger().info("Authentication failed, client rejected", {{"src", src}, {"msg", v.msg}});
  }
  co_return v;
}

}  // namespace

void logRecord(const LogRecord& r) {
  if (r.level == Level::fatal) processLogger().fatal(r.message, r.fields);
  processLogger().log(r.level, r.message, r.fields);
}

std::string actionToString(acl::Action action, std::string_view argument) {
  switch (action) {
    case acl::Action::direct:
      return "Direct";
    case acl::Action::proxy:
      return "Proxy";
    case acl::Action::block:
      return "Block";
    case acl::Action::hijack:
      return "Hijack to " + std::string(argument);
  }
  // Reached only for a value outside the four listed actions.
  return "Unknown";
}

auth::AuthFunc acceptAllAuthFunc() {
  return [](const net::Endpoint&, std::span<const std::uint8_t>, std::uint64_t, std::uint64_t) {
    return verdict(true, "Welcome");
  };
}

Result<auth::AuthFunc> passwordAuthFunc(std::string_view rawConfig) {
  auto v = json5::parse(rawConfig);
  if (!v) return invalidConfig();
  std::vector<std::string> passwords;
  // A JSON list is tried first; otherwise an object with a non-empty "password" string is
  // required, e.g. {"password":"x"} gives one password.
  if (auto list = textList(*v)) {
    passwords = std::move(*list);
  } else {
    auto obj = textObject(*v);
    if (!obj) return invalidConfig();
    auto pw = obj->find("password");
    if (pw == obj->end() || pw->second.empty()) return invalidConfig();
    passwords.push_back(pw->second);
  }
  auto list = std::make_shared<const std::vector<std::string>>(std::move(passwords));
  return auth::AuthFunc(
      [list](const net::Endpoint&, std::span<const std::uint8_t> payload, std::uint64_t, std::uint64_t) {
        // The payload bytes are compared as text against each password.
        const std::string_view given(reinterpret_cast<const char*>(payload.data()), payload.size());
        bool ok = false;
        // Every password is compared even after a match, because the OR puts the comparison first.
        for (const auto& pw : *list) ok = base::sameBytes(given, pw) || ok;
        return verdict(ok, ok ? "Welcome" : "Wrong password");
      });
}

Result<auth::AuthFunc> externalAuthFunc(std::string_view rawConfig, auth::HTTPClient client) {
  auto v = json5::parse(rawConfig);
  if (!v) return invalidConfig();
  auto obj = textObject(*v);
  if (!obj) return invalidConfig();
  // When both "http" and "cmd" are set and non-empty, "http" is used.
  if (auto url = obj->find("http"); url != obj->end() && !url->second.empty()) {
    auto p = auth::HTTPAuthProvider::make(std::move(client), url->second);
    if (!p) return p.error();
    return loggingCheck<auth::HTTPAuthProvider>(std::move(*p));
  }
  if (auto cmd = obj->find("cmd"); cmd != obj->end() && !cmd->second.empty()) {
    // The command provider gets the same time-out as the HTTP client.
    return loggingCheck(std::make_shared<const auth::CmdAuthProvider>(cmd->second, client.timeout));
  }
  return invalidConfig();
}

AuthMode selectAuthMode(std::string_view mode, std::string_view rawConfig, std::string_view obfs) {
  if (mode.empty() || mode == "none") {
    AuthMode m{acceptAllAuthFunc(), std::nullopt};
    if (obfs.empty()) {
      m.record = LogRecord{Level::warn,
                           "No authentication or obfuscation enabled. Your server could be accessed by anyone! Are "
                           "you sure this is what you intended?",
                           {}};
    }
    return m;
  }
  if (mode == "password" || mode == "passwords") {
    auto f = passwordAuthFunc(rawConfig);
    // The fatal record comes with an empty func, so the caller must write the record before using
    // func.
    if (!f) return {{}, LogRecord{Level::fatal, "Failed to enable password authentication", {{"error", f.error()}}}};
    return {std::move(*f), LogRecord{Level::info, "Password authentication enabled", {}}};
  }
  if (mode == "external") {
    // Uses the default HTTPClient, so requests have a 10-second time-out and the system CA store.
    auto f = externalAuthFunc(rawConfig);
    if (!f) return {{}, LogRecord{Level::fatal, "Failed to enable external authentication", {{"error", f.error()}}}};
    return {std::move(*f), LogRecord{Level::info, "External authentication enabled", {}}};
  }
  return {{}, LogRecord{Level::fatal, "Unsupported authentication mode", {{"mode", std::string(mode)}}}};
}

ConnectFunc authConnectFunc(auth::AuthFunc check, MaskFunc mask) {
  return [check = std::move(check), mask = std::move(mask)](
             const net::Endpoint& client, std::span<const std::uint8_t> payload, std::uint64_t send,
             std::uint64_t recv) { return connectAndLog(check, mask, client, payload, send, recv); };
}

LogRecord disconnectRecord(const MaskFunc& mask, const net::Endpoint& client, const base::Error& err) {
  return {Level::info, "Client disconnected", {{"src", mask(net::toString(client))}, {"error", err}}};
}

LogRecord capRefusedRecord(const MaskFunc& mask, const net::Endpoint& lastClient, bool perAddress,
                           std::uint64_t count) {
  return {
      Level::warn,
      "Too many clients authenticating, client refused",
      {{"src", mask(net::toString(lastClient))}, {"cap", perAddress ? "per address" : "overall"}, {"count", count}}};
}

LogRecord tcpRequestRecord(const MaskFunc& mask, const net::Endpoint& client, std::string_view reqAddr,
                           acl::Action action, std::string_view argument) {
  return {Level::debug,
          "TCP request",
          {{"src", mask(net::toString(client))}, {"dst", mask(reqAddr)}, {"action", actionToString(action, argument)}}};
}

// Only the end-of-stream value itself is a normal end; an error wrapping it
// is a failure.
LogRecord tcpErrorRecord(const MaskFunc& mask, const net::Endpoint& client, std::string_view reqAddr,
                         const base::Error& err) {
  logging::Fields f{{"src", mask(net::toString(client))}, {"dst", mask(reqAddr)}};
  // Compares equal only to the end-of-stream value itself, which is logged at debug level without
  // an error field.
  if (err == base::eof()) return {Level::debug, "TCP EOF", std::move(f)};
  f.push_back({"error", err});
  return {Level::info, "TCP error", std::move(f)};
}

LogRecord udpRequestRecord(const MaskFunc& mask, const net::Endpoint& client, std::uint32_t session) {
  return {Level::debug, "UDP request", {{"src", mask(net::toString(client))}, {"session", session}}};
}

LogRecord udpErrorRecord(const MaskFunc& mask, const net::Endpoint& client, std::uint32_t session,
                         const base::Error& err) {
  logging::Fields f{{"src", mask(net::toString(client))}, {"session", session}};
  // As with TCP, only the end-of-stream value gives the debug "UDP EOF" record; any other error is
  // logged at info level.
  if (err == base::eof()) return {Level::debug, "UDP EOF", std::move(f)};
  f.push_back({"error", err});
  return {Level::info, "UDP error", std::move(f)};
}

}  // namespace auth
