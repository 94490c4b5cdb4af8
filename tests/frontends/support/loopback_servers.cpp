#include "loopback_servers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace testing_support {

namespace asio = boost::asio;
namespace ip = asio::ip;
using base::Task;

namespace {

const ip::address loopback = ip::make_address("127.0.0.1");

Task<void> echoConn(std::shared_ptr<net::TCPConn> c) {
  std::vector<std::uint8_t> buf(16384);
  // The read count is capped; the loop ends sooner on any read or write error.
  for (int i = 0; i < 1000000; ++i) {
    auto r = co_await c->read(buf);
    // Data that came with an error is still echoed before the error ends the loop.
    if (r.n > 0 && (co_await c->write(std::span<const std::uint8_t>(buf.data(), r.n))).err.failed()) break;
    if (r.err.failed()) break;
  }
  c->close();
}

Task<void> httpConn(std::shared_ptr<net::TCPConn> c, std::string body) {
  std::string req;
  std::vector<std::uint8_t> buf(4096);
  // Reads only until the header ends, 64 KiB arrive or an error occurs; the request's content is
  // never parsed.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    auto r = co_await c->read(buf);
    req.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) break;
  }
  // Content-Length and Connection: close let clients such as curl end cleanly once the body
  // arrives.
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  co_await c->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(resp.data()), resp.size()));
  c->close();
}

Task<void> answerAfterEnd(std::shared_ptr<net::TCPConn> c) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  // The loop stops after 1 MiB without answering.
  while (got.size() < (1u << 20)) {
    auto r = co_await c->read(buf);
    // Bytes that arrive together with EOF are kept, so a client that sends "ask" and half-closes
    // gets "got ask".
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err == base::eof()) {
      const std::string answer = "got " + got;
      co_await c->write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      break;
    }
    if (r.err.failed()) break;
  }
  c->close();
}

Task<void> cutAfter(std::shared_ptr<net::TCPConn> c, std::size_t bytes) {
  const std::vector<std::uint8_t> data(bytes, 'x');
  // After a successful write it waits for one byte from the client, so the abort comes after the
  // client has taken everything.
  if ((co_await c->write(data)).err.ok()) {
    std::uint8_t ack[1];
    co_await c->read(ack);
  }
  // abort resets the connection rather than closing it, which the client side sees as a reset.
  c->abort();
}

Task<void> acceptLoop(std::shared_ptr<ip::tcp::acceptor> acc,
                      std::function<Task<void>(std::shared_ptr<net::TCPConn>)> h) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error ends the loop, and with it the server.
    if (ec) co_return;
    // Each connection gets its own detached coroutine, so one slow peer does not block accepts.
    asio::co_spawn(acc->get_executor(), h(net::TCPConn::make(std::move(sock))), asio::detached);
  }
}

Task<void> udpEcho(std::shared_ptr<net::UDPConn> s) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await s->readFrom(buf);
    if (r.err.failed()) co_return;
    // Each datagram goes back to its own sender.
    co_await s->writeTo(std::span<const std::uint8_t>(buf.data(), r.n), r.from);
  }
}

std::shared_ptr<ip::tcp::acceptor> listenLoopback(IORunner& io) {
  // Port 0 lets the kernel choose a free port, which callers read back from the acceptor.
  auto acc = std::make_shared<ip::tcp::acceptor>(io.context(), ip::tcp::endpoint(loopback, 0));
  return acc;
}

Task<void> echoHandler(std::shared_ptr<net::TCPConn> c) { co_await echoConn(std::move(c)); }

}  // namespace

std::uint16_t startTCPEcho(IORunner& io) {
  auto acc = listenLoopback(io);
  auto port = acc->local_endpoint().port();
  asio::co_spawn(io.context(), acceptLoop(acc, echoHandler), asio::detached);
  return port;
}

std::uint16_t startHTTPServer(IORunner& io, std::string body) {
  auto acc = listenLoopback(io);
  auto port = acc->local_endpoint().port();
  auto h = [body](std::shared_ptr<net::TCPConn> c) { return httpConn(std::move(c), body); };
  asio::co_spawn(io.context(), acceptLoop(acc, h), asio::detached);
  return port;
}

std::uint16_t startAnswerAfterEnd(IORunner& io) {
  auto acc = listenLoopback(io);
  auto port = acc->local_endpoint().port();
  auto h = [](std::shared_ptr<net::TCPConn> c) { return answerAfterEnd(std::move(c)); };
  asio::co_spawn(io.context(), acceptLoop(acc, h), asio::detached);
  return port;
}

std::uint16_t startCuttingServer(IORunner& io, std::size_t bytes) {
  auto acc = listenLoopback(io);
  auto port = acc->local_endpoint().port();
  auto h = [bytes](std::shared_ptr<net::TCPConn> c) { return cutAfter(std::move(c), bytes); };
  asio::co_spawn(io.context(), acceptLoop(acc, h), asio::detached);
  return port;
}

bool endsWithReset(IORunner& io, net::Conn& c) {
  auto err = io.run([](net::Conn& c) -> Task<base::Error> {
    std::vector<std::uint8_t> buf(65536);
    // Reads are capped, so a peer that never ends yields the error "no end", which counts as no
    // reset.
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await c.read(buf);
      if (r.err.failed()) co_return r.err;
    }
    co_return base::Error::New("no end");
  }(c));
  // Only a connection reset counts; EOF or any other error returns false.
  return err.code() == std::errc::connection_reset;
}

std::uint16_t startUDPEcho(IORunner& io) {
  auto s = net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  // Unlike the TCP starters, a failed bind is reported by throwing.
  if (!s) throw std::runtime_error(s.error().text());
  auto port = (*s)->localAddr().port();
  asio::co_spawn(io.context(), udpEcho(*s), asio::detached);
  return port;
}

bool waitTCPListening(std::uint16_t port) {
  asio::io_context ctx;
  // Up to 200 tries 50 ms apart, about 10 s, each a blocking connect on a private io_context.
  for (int i = 0; i < 200; ++i) {
    ip::tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(ip::tcp::endpoint(loopback, port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Probing by binding would race with the socket being waited for.
bool udpPortBound(std::uint16_t port) {
  char want[8];
  // The tables list the local address as hex IP, a colon and a four-digit upper-case hex port, so
  // e.g. port 8080 is searched as ":1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    for (int i = 0; i < 100000 && std::getline(f, line); ++i) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // Only the end of the local-address field is compared, so both the IPv4 and IPv6 tables
      // match.
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool waitUDPBound(std::uint16_t port, bool bound) {
  for (int i = 0; i < 200; ++i) {
    // Waits for the state asked for, so with bound=false it waits for the port to be released.
    if (udpPortBound(port) == bound) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ShellResult runShell(const std::string& cmd, std::chrono::seconds limit) {
  // timeout stops the command after the limit and kills it 2 s later if it is still running.
  return runCommandLine("timeout -k 2 " + std::to_string(limit.count()) + " sh -c '" + cmd + "'");
}

std::size_t closeWaitingTo(const std::vector<std::uint16_t>& ports) {
  // -H drops the header, so every line is a TCP socket in CLOSE-WAIT.
  auto r = runShell("ss -Htn state close-wait");
  std::size_t n = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string recvQ, sendQ, local, peer;
    fields >> recvQ >> sendQ >> local >> peer;
    // Counts sockets whose peer is one of the loopback ports; a bool adds 0 or 1.
    for (auto p : ports) n += peer == "127.0.0.1:" + std::to_string(p);
  }
  return n;
}

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  // The seed depends only on n, so equal sizes always give equal bytes from run to run.
  std::mt19937 rng(12345 + static_cast<unsigned>(n));
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string tempPath(const std::string& name) {
  // One directory per process id keeps parallel test processes apart; it is created on each call
  // if missing.
  auto dir = std::filesystem::temp_directory_path() / ("velmoric-fe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

void EventLog::add(std::string e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notifies after the lock is released, so a waiter can take the lock at once.
  cv_.notify_all();
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void EventLog::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool EventLog::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                       std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under the lock before waiting and after each wake-up; false means the
  // limit passed first.
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

bool EventLog::waitForCount(std::size_t n, std::chrono::seconds limit) const {
  // At least n, not exactly n, so extra events still satisfy the wait.
  return waitFor([n](const auto& ev) { return ev.size() >= n; }, limit);
}

}  // namespace testing_support
