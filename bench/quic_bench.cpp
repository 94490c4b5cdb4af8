// Bulk transfer over loopback: one QUIC connection with one stream, and the
// same bytes spread over parallel streams of that connection, the fixed-rate
// controller set far above what the machine can do, next to a loopback TCP
// transfer of the same size measured in the same run. Each side runs on its
// own thread, so the CPU time of each is its thread's.
//
//   quic_bench [MiB] [parallel streams]     (defaults 1024 and 64)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/context_pool.h"
#include "congestion/brutal.h"
#include "net/udp_conn.h"
#include "quic/quic.h"

namespace asio = boost::asio;
using base::Task;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// One side: an io_context on its own thread, marked as such, so that the
// connection and the tasks feeding its streams share it as they do in the
// tunnel (each stream operation a call, not a hop).
struct Side {
  asio::io_context io;
  bool pinned = (base::markPinned(io), true);
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Side() {
    guard.reset();
    io.stop();
    thread.join();
  }
  double cpuSeconds() {
    auto f = asio::post(io, asio::use_future([] {
                          timespec ts;
                          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                          return ts.tv_sec + ts.tv_nsec / 1e9;
                        }));
    return f.get();
  }
  template <class T>
  T run(Task<T> t) {
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(io, wrapped(std::move(t)), asio::use_future).get());
  }
};

struct Figures {
  double seconds, clientCpu, serverCpu;
};

void print(const char* name, std::uint64_t bytes, const Figures& f) {
  double gib = bytes / double(1 << 30);
  std::printf("%-8s %7.2f Gbit/s  client %6.2f CPU s/GiB  server %6.2f CPU s/GiB  (%.2f s)\n", name,
              bytes * 8 / f.seconds / 1e9, f.clientCpu / gib, f.serverCpu / gib, f.seconds);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One stream's share of the transfer, written in chunks and finished.
Task<base::Error> sendOn(std::shared_ptr<quic::Stream> s, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kChunk, 0x42);
  for (std::uint64_t n = 0; n < bytes;) {
    auto k = std::min<std::uint64_t>(buf.size(), bytes - n);
    auto w = co_await s->write(std::span(buf.data(), k));
    if (w.err.failed()) co_return w.err;
    n += k;
  }
  co_return s->close();
}

Task<std::uint64_t> drain(std::shared_ptr<quic::Stream> s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t n = 0;
  for (;;) {
    auto r = co_await s->read(buf);
    n += r.n;
    if (r.err.failed()) co_return n;
  }
}

// Sends bytes over `streams` streams at once; each sender and reader is a
// task of its side, and the figures end when every reader has seen its end.
Task<base::Error> sendAll(std::shared_ptr<quic::Connection> c, std::uint64_t bytes, int streams) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<base::Error>> done;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await c->openStreamSync(std::chrono::seconds(10));
    if (!s) co_return s.error();
    std::uint64_t share = bytes / streams + (i == 0 ? bytes % streams : 0);
    done.push_back(asio::co_spawn(ex, sendOn(*s, share), asio::use_future));
  }
  for (auto& f : done) {
    // The sides run on one thread each: wait without blocking it.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (auto e = f.get(); e.failed()) co_return e;
  }
  co_return base::Error{};
}

Task<std::uint64_t> receiveAll(std::shared_ptr<quic::Connection> c, int streams) {
  auto ex = co_await asio::this_coro::executor;
  auto total = std::make_shared<std::uint64_t>(0);
  auto left = std::make_shared<int>(streams);
  for (int i = 0; i < streams; ++i) {
    auto s = co_await c->acceptStream();
    if (!s) co_return *total;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<quic::Stream> s, std::shared_ptr<std::uint64_t> total,
           std::shared_ptr<int> left) -> Task<void> {
          *total += co_await drain(s);
          --*left;
        }(*s, total, left),
        asio::detached);
  }
  while (*left > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return *total;
}

Figures quicTransfer(std::uint64_t bytes, int streams) {
  auto dir = std::filesystem::temp_directory_path() / ("velmoric-quic-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  auto key = std::make_shared<const quic::CertifiedKey>(
      quic::CertifiedKey{readFile(dir / "cert.pem"), readFile(dir / "key.pem")});
  std::filesystem::remove_all(dir);

  quic::Config cfg;
  cfg.streamReceiveWindow = 15728640;
  cfg.connectionReceiveWindow = 67108864;
  cfg.enableDatagrams = true;
  constexpr congestion::ByteCount kRate = 10'000'000'000;  // far above loopback

  Side server, client;
  auto lo = net::Endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto spc = *net::listenUDP(server.io.get_executor(), lo);
  auto cpc = *net::listenUDP(client.io.get_executor(), lo);
  for (auto& pc : {spc, cpc}) {
    pc->setReadBuffer(4 << 20);
    pc->setWriteBuffer(4 << 20);
  }
  auto l = *quic::listen(server.io.get_executor(), spc, {{"velmoric"}, [key] { return key; }}, cfg);
  quic::ClientTLSConfig tls;
  tls.alpn = {"velmoric"};
  tls.insecure = true;
  auto to = spc->localAddr();
  auto cc = client.run([&]() -> Task<base::Result<std::shared_ptr<quic::Connection>>> {
    co_return co_await quic::dial(cpc, to, "localhost:1", tls, cfg);
  }());
  if (!cc) throw std::runtime_error(cc.error().text());
  auto sc = *server.run(l->accept());
  (*cc)->setCongestionControl(congestion::NewBrutalSender(kRate));
  sc->setCongestionControl(congestion::NewBrutalSender(kRate));

  double c0 = client.cpuSeconds(), s0 = server.cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(client.io, sendAll(*cc, bytes, streams), asio::use_future);
  auto got = server.run(receiveAll(sc, streams));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto e = sent.get(); e.failed()) throw std::runtime_error(e.text());
  if (got != bytes) throw std::runtime_error("short QUIC transfer");
  Figures f{secs, client.cpuSeconds() - c0, server.cpuSeconds() - s0};
  (*cc)->closeWithError(0, "");
  l->close();
  spc->close();
  cpc->close();
  return f;
}

Figures tcpTransfer(std::uint64_t bytes) {
  Side server, client;
  asio::ip::tcp::acceptor acc(server.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket cs(client.io), ss(server.io);
  auto accepted = acc.async_accept(ss, asio::use_future);
  cs.connect(acc.local_endpoint());
  accepted.get();
  double c0 = client.cpuSeconds(), s0 = server.cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(
      client.io,
      [](asio::ip::tcp::socket& s, std::uint64_t bytes) -> Task<void> {
        std::vector<std::uint8_t> buf(kChunk, 0x42);
        for (std::uint64_t n = 0; n < bytes; n += buf.size())
          co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
      }(cs, bytes),
      asio::use_future);
  auto got = server.run([](asio::ip::tcp::socket& s) -> Task<std::uint64_t> {
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t n = 0;
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      n += k;
      if (ec) co_return n;
    }
  }(ss));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sent.get();
  if (got != bytes) throw std::runtime_error("short TCP transfer");
  return {secs, client.cpuSeconds() - c0, server.cpuSeconds() - s0};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int streams = argc > 2 ? std::stoi(argv[2]) : 64;
  std::uint64_t bytes = mib << 20;
  std::printf("loopback, %llu MiB, each side on one thread\n", static_cast<unsigned long long>(mib));
  auto one = quicTransfer(bytes, 1);
  print("QUIC x1", bytes, one);
  auto many = quicTransfer(bytes, streams);
  auto label = "QUIC x" + std::to_string(streams);
  print(label.c_str(), bytes, many);
  print("TCP", bytes, tcpTransfer(bytes));
  std::printf("x%d/x1 throughput %.2f\n", streams, one.seconds / many.seconds);
}
