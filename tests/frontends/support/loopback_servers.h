// Small servers and tools the front-end tests talk to: a TCP echo, a UDP
// echo, a one-page HTTP server, free loopback ports, shell commands with a
// time limit, and a thread-safe record of callback events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "free_port.h"
#include "io_runner.h"
#include "net/addr.h"
#include "net/stream.h"
#include "program.h"

namespace testing_support {

// Serve on 127.0.0.1 until the runner stops; each returns its port.
std::uint16_t startTCPEcho(IORunner& io);
std::uint16_t startUDPEcho(IORunner& io);
// Answers every request with 200 and body.
std::uint16_t startHTTPServer(IORunner& io, std::string body);
// Reads each connection to its end and only then answers "got " followed by
// what it read, and closes: the answer reaches only a client whose proxy
// carries its half-close through.
std::uint16_t startAnswerAfterEnd(IORunner& io);
// Sends `bytes` bytes on each connection, waits for one byte back (the
// client has them all) and then resets the connection, as a server that
// dies mid-transfer.
std::uint16_t startCuttingServer(IORunner& io, std::size_t bytes);

// Whether the read ended with a reset from the peer (not end of stream, not
// some other error); reads and drops whatever comes before it.
bool endsWithReset(IORunner& io, net::Conn& c);

// Waits (bounded) until something accepts TCP connections on the port.
bool waitTCPListening(std::uint16_t port);
// Waits (bounded) until the kernel's UDP table lists a socket bound to the
// port or, with bound false, lists none.
bool waitUDPBound(std::uint16_t port, bool bound = true);

// Runs a command with sh, killed after the limit; returns exit status and
// standard output.
ShellResult runShell(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(30));
// Sockets of this host in CLOSE_WAIT whose peer is one of the ports on
// 127.0.0.1: their peer has closed, their owner has not.
std::size_t closeWaitingTo(const std::vector<std::uint16_t>& ports);

std::vector<std::uint8_t> randomBytes(std::size_t n);
std::string tempPath(const std::string& name);

// Callback events as text, with a bounded wait for a condition on them.
class EventLog {
 public:
  void add(std::string e);
  std::vector<std::string> events() const;
  void clear();
  // Waits up to the limit for pred(events) to hold; returns whether it did.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Waits for at least n events.
  bool waitForCount(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace testing_support
