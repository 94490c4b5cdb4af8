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
#include <fstream>
#include <sstream>
#include <thread>

#include "net/udp_conn.h"
#include "quic/quic.h"

namespace quic::test {

namespace asio = boost::asio;

// The dialled address text (its host part is the TLS server name).
inline const std::string kHost = "localhost:443";

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed certificate for "localhost" and 127.0.0.1, which also serves
// as the client's CA bundle.
struct TestCert {
  std::filesystem::path dir;
  std::string certPem, keyPem;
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
    c.certPem = readFile(cert);
    c.keyPem = readFile(key);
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
    // use_future needs a default-constructible result.
    auto wrapped = [](base::Task<T> t) -> base::Task<std::optional<T>> { co_return co_await std::move(t); };
    auto fut = asio::co_spawn(io_, wrapped(std::move(t)), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return std::move(*fut.get());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline const std::vector<std::string> kAlpn{"velmoric"};

// (No braced default arguments: g++ 12 rejects them inside coroutines.)
inline ServerTlsConfig serverTls(std::vector<std::string> alpn = kAlpn) {
  auto key = std::make_shared<const CertifiedKey>(CertifiedKey{TestCert::get().certPem, TestCert::get().keyPem});
  return ServerTlsConfig{std::move(alpn), [key] { return key; }};
}

inline ClientTlsConfig clientTls(std::vector<std::string> alpn = kAlpn) {
  ClientTlsConfig t;
  t.alpn = std::move(alpn);
  t.caFile = TestCert::get().caFile.string();
  return t;
}

inline Config testConfig() {
  Config c;
  c.enableDatagrams = true;
  return c;
}

inline std::shared_ptr<net::UdpConn> udp(asio::any_io_executor ex) {
  auto r = net::listenUdp(ex, net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// A listener on loopback plus one dialled, accepted connection pair.
struct Pair {
  std::shared_ptr<net::UdpConn> serverPc, clientPc;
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

inline base::Task<Result<Pair>> connectPair(asio::any_io_executor ex, Config scfg = testConfig(),
                                            Config ccfg = testConfig()) {
  Pair p;
  p.serverPc = udp(ex);
  p.clientPc = udp(ex);
  auto l = listen(ex, p.serverPc, serverTls(), scfg);
  if (!l) co_return l.error();
  p.listener = *l;
  net::Endpoint to = p.serverPc->localAddr();
  auto c = co_await dial(p.clientPc, to, kHost, clientTls(), ccfg);
  if (!c) co_return c.error();
  p.client = *c;
  auto s = co_await p.listener->accept();
  if (!s) co_return s.error();
  p.server = *s;
  co_return p;
}

}  // namespace quic::test
