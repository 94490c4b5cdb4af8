// DNS servers the resolver tests talk to, all on 127.0.0.1 and serving only
// local data: unbound (UDP, TCP and TLS) with a small zone "test.", a DNS
// over HTTPS responder on Beast and a DNS over QUIC responder on our QUIC
// layer, both passing queries on to that unbound, and a UDP server that
// answers with whatever a test wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "io_runner.h"
#include "net/addr.h"
#include "temp_dir.h"

namespace dns_test {

// A certificate for "dns.test" and 127.0.0.1, which is also the CA file
// the clients trust.
struct TestCert {
  std::string certFile, keyFile;
};
TestCert makeCert(const testing_support::TempDir& dir);

// Names in the zone: a.test (A 192.0.2.1, AAAA 2001:db8::1), v6.test
// (AAAA only), big.test (120 A records, too many for one UDP answer);
// anything else under test. is NXDOMAIN with a negative TTL of 60.
class Unbound {
 public:
  Unbound(const testing_support::TempDir& dir, const TestCert& cert);
  // Plain DNS only, on 127.0.0.1 at the port inside a network namespace.
  Unbound(const testing_support::TempDir& dir, const std::string& netns, std::uint16_t port);
  net::Endpoint plain() const;  // UDP and TCP
  net::Endpoint tls() const;
  // Queries the server has logged for the name (a.test.) so far.
  int queriesFor(const std::string& name) const;
  // Every query it has logged.
  int queries() const;
  std::string log() const;

 private:
  void start(const testing_support::TempDir& dir, const TestCert* cert, std::vector<std::string> argv);
  bool started();

  std::string logFile_;
  std::uint16_t port_ = 0, tlsPort_ = 0;
  std::unique_ptr<testing_support::ChildProcess> proc_;
};

// DNS over HTTPS: POST /dns-query is passed on to upstream; /status500
// answers 500, /huge answers with a body larger than any DNS message;
// /with-parameters and /text-plain pass the query on too but label the
// answer "application/dns-message; charset=utf-8" and "text/plain".
class DohResponder {
 public:
  DohResponder(testing_support::IORunner& io, const TestCert& cert, net::Endpoint upstream);
  std::string url(const std::string& path) const;
  net::Endpoint addr() const;
  std::atomic<int> requests{0};
  std::atomic<int> nonZeroIDs{0};

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// DNS over QUIC: each stream's query passed on to upstream. Runs on a
// context of its own, which it lets finish closing its connections when it
// goes.
class DoqResponder {
 public:
  DoqResponder(const TestCert& cert, net::Endpoint upstream);
  ~DoqResponder();
  net::Endpoint addr() const;
  int connections() const;
  int streams() const;
  int nonZeroIDs() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A UDP server that sends the datagrams answer(query) returns, in order,
// for each query (nothing for an empty list).
class RogueUDP {
 public:
  using Datagram = std::vector<std::uint8_t>;
  using AnswerFunc = std::function<std::vector<Datagram>(const std::vector<std::uint8_t>&)>;
  RogueUDP(testing_support::IORunner& io, AnswerFunc answer);
  net::Endpoint addr() const { return addr_; }

 private:
  net::Endpoint addr_;
};

// A correct answer to the query with one A record 192.0.2.99 for its name,
// then changed by edit (ldns packet) when given.
std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& query, const std::function<void(void*)>& edit = {});

}  // namespace dns_test
