/*
 * Computes waits from the failure count alone, keeping no state between calls except a random
 * generator per thread.
 */
#include "internal/engine/retry.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

namespace vtl::engine::retry {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

milliseconds connDelay(milliseconds base, int n, milliseconds least) {
  // The clamp bounds the shift: with base 500 ms, n=3 gives 2 s, n=7 gives 20 s.
  int k = std::clamp(n, 1, 7) - 1;
  milliseconds step = std::min(base * (1 << k), base * 40);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> extra(0, step.count() / 4);
  return std::max(step + milliseconds(extra(rng)), least);
}

milliseconds downloadDelay(int n) {
  if (n <= 1) return 10s;
  if (n == 2) return 20s;
  if (n == 3) return 45s;
  if (n <= 6) return 2min;
  return 5min;
}

}  // namespace vtl::engine::retry
