// processRandomSource: the process-wide non-cryptographic generator, seeded
// from the clock at start-up and safe to use from many threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <span>

namespace base {

class RandomSource {
 public:
  RandomSource();
  // Re-seeds from the clock (start-up does this once).
  void seedFromClock();
  void seed(std::uint64_t s);
  std::uint64_t next();
  // Uniform in [0, n); n must be > 0.
  std::uint64_t intn(std::uint64_t n);
  void fill(std::span<std::uint8_t> out);

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace base

base::RandomSource& processRandomSource();
