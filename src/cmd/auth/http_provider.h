// Authentication by an HTTP service: each check POSTs a JSON object with the
// client's address, its authentication bytes (Base64) and the granted rates,
// and the service answers {"ok": bool, "msg": text}.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "cmd/auth/verdict.h"

namespace auth {

// How requests are made.
struct HTTPClient {
  // For a whole exchange: lookup, connect, TLS, request and response.
  base::Duration timeout = std::chrono::seconds(10);
  // PEM bundle of trusted authorities for https; empty: the system's store.
  std::string caFile;
};

class HTTPAuthProvider {
 public:
  // Fails only when the TLS trust store cannot be loaded. A URL that is not
  // usable fails every check instead.
  static base::Result<std::shared_ptr<HTTPAuthProvider>> make(HTTPClient client, std::string url);
  ~HTTPAuthProvider();

  // Safe to call concurrently; each check uses a connection of its own.
  base::Task<Verdict> auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                           std::uint64_t recv) const;

  const std::string& url() const { return url_; }

  struct Impl;
  explicit HTTPAuthProvider(std::unique_ptr<Impl> impl, std::string url);

 private:
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

}  // namespace auth
