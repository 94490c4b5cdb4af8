// Loopback QUIC fixtures: a self-signed certificate made at test time, a
// server and a client on 127.0.0.1, and a bounded way to run coroutines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "file_text.h"
#include "net/udp_conn.h"
#include "quic/quic.h"
#include "run_task.h"

namespace quic::test {

namespace asio = boost::asio;

// The dialled address text (its host part is the TLS server name).
inline const std::string kHost = "localhost:443";

using testing_support::readText;

// A self-signed certificate for "localhost" and 127.0.0.1, which also serves
// as the client's CA bundle.
struct TestCert {
  std::filesystem::path dir;
  std::string certPEM, keyPEM;
  std::filesystem::path caFile;

  static const TestCert& get() {
    static TestCert c = make();
    return c;
  }

 private:
  static TestCert make() {
    TestCert c;
    c.dir = std::filesystem::temp_directory_path() / ("velmoric-quic-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    auto key = c.dir / "key.pem", cert = c.dir / "cert.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    c.certPEM = readText(cert);
    c.keyPEM = readText(key);
    c.caFile = cert;
    return c;
  }
};

// Runs an io_context on two threads for the life of the fixture.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets the work still queued (closing handshakes, sockets waking from
  // close) finish for a moment, then stops.
  ~Loop() {
    guard_.reset();
    for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine to completion, failing the test after the limit.
  template <class T>
  T run(base::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return testing_support::awaitTask(ex(), std::move(t), limit);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline const std::vector<std::string> kAlpn{"velmoric"};

// (No braced default arguments: g++ 12 rejects them inside coroutines.)
inline ServerTLSConfig serverTLS(std::vector<std::string> alpn = kAlpn) {
  auto key = std::make_shared<const CertifiedKey>(CertifiedKey{TestCert::get().certPEM, TestCert::get().keyPEM});
  return ServerTLSConfig{std::move(alpn), [key] { return key; }};
}

inline ClientTLSConfig clientTLS(std::vector<std::string> alpn = kAlpn) {
  ClientTLSConfig t;
  t.alpn = std::move(alpn);
  t.caFile = TestCert::get().caFile.string();
  return t;
}

inline Config testConfig() {
  Config c;
  c.enableDatagrams = true;
  return c;
}

inline std::shared_ptr<net::UDPConn> udp(asio::any_io_executor ex) {
  auto r = net::listenUDP(ex, net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// A listener on loopback plus one dialled, accepted connection pair.
struct Pair {
  std::shared_ptr<net::PacketConn> serverPc, clientPc;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;

  // Ends everything, sockets included, so nothing is left waiting.
  void close() {
    if (client) client->closeWithError(0, "");
    if (server) server->closeWithError(0, "");
    if (listener) listener->close();
    if (clientPc) clientPc->close();
    if (serverPc) serverPc->close();
  }
};

// Over the given packet connections (wrappers of loopback sockets).
inline base::Task<Result<Pair>> connectPairOver(asio::any_io_executor ex, std::shared_ptr<net::PacketConn> serverPc,
                                                std::shared_ptr<net::PacketConn> clientPc, Config scfg, Config ccfg) {
  Pair p;
  p.serverPc = std::move(serverPc);
  p.clientPc = std::move(clientPc);
  auto l = listen(ex, p.serverPc, serverTLS(), scfg);
  if (!l) co_return l.error();
  p.listener = *l;
  net::Endpoint to = p.serverPc->localAddr();
  auto c = co_await dial(p.clientPc, to, kHost, clientTLS(), ccfg);
  if (!c) co_return c.error();
  p.client = *c;
  auto s = co_await p.listener->accept();
  if (!s) co_return s.error();
  p.server = *s;
  co_return p;
}

inline base::Task<Result<Pair>> connectPair(asio::any_io_executor ex, Config scfg = testConfig(),
                                            Config ccfg = testConfig()) {
  // (Temporaries inside co_await expressions are unsafe with g++ 12.)
  std::shared_ptr<net::PacketConn> spc = udp(ex), cpc = udp(ex);
  co_return co_await connectPairOver(ex, spc, cpc, scfg, ccfg);
}

// A connected pair for the life of each test.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = loop.run(connectPair(loop.ex()));
    ASSERT_TRUE(r) << r.error().text();
    p = *r;
  }
  void TearDown() override { p.close(); }
  Loop loop;
  Pair p;
};

using StreamPair = std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>;

// A stream the client opens and the server accepts. The peer learns of a
// stream from its first frame, so one byte goes first; it is checked on
// arrival, which also pairs streams opened one after another.
inline base::Task<Result<StreamPair>> openAccepted(Pair& p, std::uint8_t hello = 1) {
  auto c = co_await p.client->openStream();
  if (!c) co_return c.error();
  auto w = co_await (*c)->write({&hello, 1});
  if (w.err.failed()) co_return w.err;
  auto s = co_await p.server->acceptStream();
  if (!s) co_return s.error();
  std::uint8_t got = 0;
  auto r = co_await (*s)->read({&got, 1});
  if (r.err.failed()) co_return r.err;
  if (got != hello) co_return Error::Format("stream opened with {} accepted as {}", int(hello), int(got));
  co_return StreamPair{*c, *s};
}

}  // namespace quic::test
