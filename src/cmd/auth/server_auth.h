// How the server admits clients (no check, a password list, an external
// service or program) and the records it writes for every client event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acl/rules.h"
#include "base/result.h"
#include "cmd/auth/http_provider.h"
#include "cmd/auth/verdict.h"
#include "logging/logger.h"

namespace auth {

// A log record not yet written.
struct LogRecord {
  logging::Level level = logging::Level::info;
  std::string message;
  logging::Fields fields;
};

// Writes it through processLogger(); a fatal record ends the process.
void logRecord(const LogRecord& r);

// The log text of an access-control verdict.
std::string actionToString(acl::Action action, std::string_view argument);

// Admits everyone with "Welcome".
auth::AuthFunc acceptAllAuthFunc();

// From the raw JSON5 text of the mode's settings: a list of passwords, or an
// object whose member "password" holds one. The error is "invalid config".
base::Result<auth::AuthFunc> passwordAuthFunc(std::string_view rawConfig);

// From an object with the member "http" (a URL, asked first) or "cmd" (a
// program); either check fails after client.timeout. The check logs
// failures of the service or program itself, unless it was given up.
base::Result<auth::AuthFunc> externalAuthFunc(std::string_view rawConfig, auth::HTTPClient client = {});

struct AuthMode {
  auth::AuthFunc func;  // empty when the record is fatal
  std::optional<LogRecord> record;
};
// Chooses by the mode text (exact): "" or "none", "password" or "passwords",
// "external"; anything else gives the fatal record.
AuthMode selectAuthMode(std::string_view mode, std::string_view rawConfig, std::string_view obfs);

// Address text to the text that may be logged (the log address masks).
using MaskFunc = std::function<std::string(std::string_view)>;

// The connect callback: runs the check and logs its outcome; a check given
// up before it ended logs nothing.
using ConnectFunc = std::function<base::Task<auth::Verdict>(
    const net::Endpoint& client, std::span<const std::uint8_t> auth, std::uint64_t send, std::uint64_t recv)>;
ConnectFunc authConnectFunc(auth::AuthFunc check, MaskFunc mask);

// The records of the server's other client events. The authentication bytes
// are never logged.
LogRecord disconnectRecord(const MaskFunc& mask, const net::Endpoint& client, const base::Error& err);
// Connections refused because as many from their address (perAddress), or
// in all, are being authenticated already: count of them since the cap's
// previous record, the last from lastClient.
LogRecord capRefusedRecord(const MaskFunc& mask, const net::Endpoint& lastClient, bool perAddress, std::uint64_t count);
LogRecord tcpRequestRecord(const MaskFunc& mask, const net::Endpoint& client, std::string_view reqAddr,
                           acl::Action action, std::string_view argument);
LogRecord tcpErrorRecord(const MaskFunc& mask, const net::Endpoint& client, std::string_view reqAddr,
                         const base::Error& err);
LogRecord udpRequestRecord(const MaskFunc& mask, const net::Endpoint& client, std::uint32_t session);
LogRecord udpErrorRecord(const MaskFunc& mask, const net::Endpoint& client, std::uint32_t session,
                         const base::Error& err);

}  // namespace auth
