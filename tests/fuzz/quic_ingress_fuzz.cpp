// Fuzz harness for the QUIC ingress path: datagrams from the fuzzer reach a
// listener through a packet connection that hands them over one by one, so
// they go where a stranger's datagrams go (the listener's routing, new
// connections, ngtcp2). The listener and its connections must neither crash
// nor trip a library assertion.
//
// Input: records of [source 1 byte][length 2 bytes, big-endian][datagram];
// the low two bits of the source pick one of four sender addresses; a record
// cut short is taken as it stands.
//
// Built with -DVELMORIC_FUZZ=ON it is an ordinary libFuzzer target, guided by
// coverage. Built otherwise it has its own main, which mutates blindly:
//   quic_ingress_fuzz FILE|DIR...              runs each input once
//   quic_ingress_fuzz -runs=N FILE|DIR...      and then N mutations of them
//   quic_ingress_fuzz -write-seeds=DIR         writes the seed corpus
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net/errors.h"
#include "quic/quic.h"
#include "quic_initial.h"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Hands out the queued datagrams, then reports itself closed, which ends the
// listener; writes go nowhere.
class QueuePacketConn final : public net::PacketConn {
 public:
  std::deque<std::pair<Bytes, net::Endpoint>> queue;

  base::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override {
    if (queue.empty()) co_return net::PacketResult{0, {}, net::errClosed()};
    auto [d, from] = std::move(queue.front());
    queue.pop_front();
    std::size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return net::PacketResult{n, from, {}};
  }
  base::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint&) override {
    co_return net::IOResult{buf.size(), {}};
  }
  base::Error close() override { return {}; }
  net::Endpoint localAddr() const override { return {asio::ip::make_address("127.0.0.1"), 443}; }
  base::Error setDeadline(base::TimePoint) override { return {}; }
  base::Error setReadDeadline(base::TimePoint) override { return {}; }
  base::Error setWriteDeadline(base::TimePoint) override { return {}; }
  base::Error setReadBuffer(int) override { return {}; }
  base::Error setWriteBuffer(int) override { return {}; }
  int nativeHandle() const override { return -1; }
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A self-signed certificate made once per process.
std::shared_ptr<const quic::CertifiedKey> certificate() {
  static std::shared_ptr<const quic::CertifiedKey> key = [] {
    auto dir = std::filesystem::temp_directory_path() / ("velmoric-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=localhost -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    auto k = std::make_shared<const quic::CertifiedKey>(
        quic::CertifiedKey{readFile(dir / "cert.pem"), readFile(dir / "key.pem")});
    std::filesystem::remove_all(dir);
    return k;
  }();
  return key;
}

std::vector<std::pair<Bytes, net::Endpoint>> split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<Bytes, net::Endpoint>> out;
  std::size_t i = 0;
  while (i < size) {
    auto src = static_cast<unsigned short>(data[i] & 3);
    std::size_t len = i + 2 < size ? (std::size_t{data[i + 1]} << 8 | data[i + 2]) : 0;
    std::size_t from = std::min(i + 3, size);
    std::size_t to = std::min(from + len, size);
    out.emplace_back(Bytes(data + from, data + to), net::Endpoint(asio::ip::make_address("127.0.0.2"), 40000 + src));
    i = to;
    if (from == size) break;
  }
  return out;
}

void runOnce(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto pc = std::make_shared<QueuePacketConn>();
  for (auto& d : split(data, size)) pc->queue.push_back(std::move(d));
  auto key = certificate();
  quic::ServerTLSConfig tls{{"velmoric"}, [key] { return key; }};
  quic::Config cfg;
  cfg.enableDatagrams = true;
  auto l = quic::listen(io.get_executor(), pc, tls, cfg);
  if (!l) std::abort();
  // Everything that is ready runs; timers that have not expired are dropped
  // with the context.
  while (io.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runOnce(data, size);
  return 0;
}

#ifndef VELMORIC_LIBFUZZER
namespace {

Bytes record(unsigned src, const Bytes& d) {
  Bytes r{static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(d.size() >> 8),
          static_cast<std::uint8_t>(d.size())};
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  testing_support::QUICInitialMaker maker("localhost", {"velmoric"});
  Bytes initial = maker.next();
  if (initial.empty()) std::abort();
  auto put = [&](const char* name, const Bytes& b) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  put("empty-datagram", record(0, {}));
  put("one-byte-each-form", cat({record(0, {0x40}), record(1, {0xc0})}));
  put("initial", record(0, initial));
  put("initial-twice-two-senders", cat({record(0, initial), record(1, initial)}));
  put("initial-then-garbage-same-id",
      cat({record(0, initial), record(0, Bytes(initial.begin(), initial.begin() + 30)), record(0, {})}));
  put("initial-cut", record(0, Bytes(initial.begin(), initial.begin() + 1200)));
  Bytes flipped = initial;
  flipped[flipped.size() / 2] ^= 0x55;
  put("initial-flipped", record(2, flipped));
  put("version-negotiation", record(3, {0xc0, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x1a, 0x2a, 0x3a, 0x4a}));
  Bytes unknownVersion = initial;
  unknownVersion[4] = 0x77;
  put("unknown-version", record(0, unknownVersion));
}

void collect(const std::filesystem::path& p, std::vector<Bytes>& inputs) {
  if (std::filesystem::is_directory(p)) {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(p)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) collect(f, inputs);
    return;
  }
  auto s = readFile(p);
  inputs.emplace_back(s.begin(), s.end());
}

Bytes mutate(Bytes b, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()),
                 static_cast<std::uint8_t>(rng()));
        break;
      default:
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 0;
  std::vector<Bytes> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-write-seeds=", 0) == 0) {
      writeSeeds(a.substr(13));
      return 0;
    }
    if (a.rfind("-runs=", 0) == 0) {
      runs = std::stoull(a.substr(6));
      continue;
    }
    collect(a, inputs);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [-runs=N] FILE|DIR... | -write-seeds=DIR\n", argv[0]);
    return 2;
  }
  for (auto& in : inputs) LLVMFuzzerTestOneInput(in.data(), in.size());
  std::mt19937_64 rng(runs);
  for (std::uint64_t i = 0; i < runs; ++i) {
    auto m = mutate(inputs[rng() % inputs.size()], rng);
    LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  std::printf("%zu inputs, %llu mutations: no crash\n", inputs.size(), static_cast<unsigned long long>(runs));
  return 0;
}
#endif
