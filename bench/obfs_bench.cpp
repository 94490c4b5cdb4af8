// Cost per packet of the obfuscators on QUIC-sized packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "conns/obfs/obfuscator.h"

namespace {

void BM_XPlusObfuscate(benchmark::State& state) {
  obfs::XPlusObfuscator o("a typical obfuscation key");
  std::vector<std::uint8_t> in(state.range(0), 0x5a), out(in.size() + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(o.obfuscate(in, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XPlusObfuscate)->Arg(1200)->Arg(64);

void BM_XPlusDeobfuscate(benchmark::State& state) {
  obfs::XPlusObfuscator o("a typical obfuscation key");
  std::vector<std::uint8_t> in(state.range(0), 0x5a), packet(in.size() + 16), out(in.size());
  o.obfuscate(in, packet);
  for (auto _ : state) {
    benchmark::DoNotOptimize(o.deobfuscate(packet, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XPlusDeobfuscate)->Arg(1200);

// Salts drawn under the shared lock while other threads do the same.
void BM_XPlusObfuscateShared(benchmark::State& state) {
  static obfs::XPlusObfuscator o("a typical obfuscation key");
  std::vector<std::uint8_t> in(1200, 0x5a), out(in.size() + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(o.obfuscate(in, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_XPlusObfuscateShared)->Threads(1)->Threads(2)->Threads(4);

void BM_DummyObfuscate(benchmark::State& state) {
  obfs::DummyObfuscator o;
  std::vector<std::uint8_t> in(1200, 0x5a), out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(o.obfuscate(in, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DummyObfuscate);

}  // namespace
