// Debian's pebble ACME test server and pebble-challtestsrv as its DNS (every
// name resolves to 127.0.0.1), both on loopback ports of their own, started
// for one test and killed with it. When another test takes one of those
// ports first, they start again on new ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "temp_dir.h"

namespace acme_test {

struct PebbleOptions {
  // The ports pebble validates HTTP-01 and TLS-ALPN-01 on; 0 picks a port
  // nothing listens on.
  std::uint16_t httpPort = 0;
  std::uint16_t tlsPort = 0;
  // Lifetime of issued certificates; 0 keeps pebble's default.
  std::chrono::seconds validity{0};
};

// A name pebble refuses to issue for.
inline constexpr const char* blockedDomain = "blocked.velmoric.test";

class Pebble {
 public:
  explicit Pebble(PebbleOptions opts);
  ~Pebble();

  // Empty when pebble came up; otherwise why not (with its output).
  const std::string& startError() const { return startError_; }

  std::string directoryURL() const;
  // The PEM file that makes pebble's own HTTPS address trusted.
  std::string tlsRootsFile() const { return dir_.file("pebble-tls.pem"); }
  // The root that issued certificates chain to, as a PEM file.
  std::string issuerRootFile();
  // How many orders pebble has taken so far.
  int orders() const;
  std::string output() const;

 private:
  enum class Start { up, portTaken, failed };
  // One start on new ports; startError_ says why it failed.
  Start start(PebbleOptions opts);
  std::string managementURL(const std::string& path) const;

  testing_support::TempDir dir_;
  std::uint16_t port_ = 0, mgmtPort_ = 0;
  std::unique_ptr<testing_support::ChildProcess> dns_, pebble_;
  std::string startError_;
};

}  // namespace acme_test
