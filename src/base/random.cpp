/*
 * Wraps a 64-bit Mersenne Twister behind a mutex, so seeding and every draw are serialised between
 * threads; the process-wide instance is created on first use and seeded from the clocks.
 */
#include "base/random.h"

#include <chrono>
#include <cstring>

namespace base {

namespace {
std::uint64_t clockSeed() {
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
}  // namespace

RandomSource::RandomSource() : gen_(clockSeed()) {}

void RandomSource::seedFromClock() { seed(clockSeed()); }

void RandomSource::seed(std::uint64_t s) {
  std::lock_guard lk(mu_);
  gen_.seed(s);
}

std::uint64_t RandomSource::next() {
  std::lock_guard lk(mu_);
  return gen_();
}

std::uint64_t RandomSource::intn(std::uint64_t n) {
  std::uniform_int_distribution<std::uint64_t> d(0, n - 1);
  std::lock_guard lk(mu_);
  return d(gen_);
}

void RandomSource::fill(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t v = gen_();
    // Copies at most one draw's 8 bytes per pass: for 10 bytes, the first draw fills 8 and the
    // second only 2, its other 6 bytes dropped.
    std::size_t k = std::min(out.size() - i, sizeof v);
    std::memcpy(out.data() + i, &v, k);
    i += k;
  }
}

}  // namespace base

base::RandomSource& processRandomSource() {
  static base::RandomSource src;
  return src;
}
