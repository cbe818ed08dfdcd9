// Speed limiting and measuring shared by every transfer.
//
// Limiter is a token bucket in bytes per second (0 = unlimited). Connections
// call Wait after receiving bytes; several threads may share one limiter and
// their total then stays at its rate. A chunk that must obey two limits (the
// download's own and the global one) waits on each in turn.
//
// SpeedMeter keeps the last 64 (time, cumulative bytes) samples of a download
// and turns them into a current speed over a window.
//
// Both are thread-safe; neither holds its lock while a caller sleeps.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/model/rate.hpp"

namespace vtl::net {


class Limiter {
 public:
  using Clock = std::function<base::SteadyTime()>;

  // clock defaults to the steady clock; tests inject their own.
  explicit Limiter(int64_t bytesPerSec = 0, Clock clock = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Negative counts as 0, above kMaxRateBps as kMaxRateBps. Empties the
  // bucket, and wakes callers sleeping in Wait so that a new rate (or no
  // limit) applies to them at once.
  void SetRate(int64_t bytesPerSec);
  // Lock-free: every read of every transfer asks for it.
  int64_t Rate() const { return rateNow_.load(std::memory_order_relaxed); }

  // Takes n bytes and sleeps as long as the bucket's debt asks (at most 5 s),
  // or until ctx ends (its error is returned) or the rate is changed.
  base::Error Wait(const base::Context& ctx, int64_t n);

  // The bookkeeping half of Wait at the clock's current time: takes n bytes
  // and returns how long the caller must wait (zero when none).
  std::chrono::nanoseconds take(int64_t n);

 private:
  std::chrono::nanoseconds takeLocked(int64_t n);

  Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  double rate_ = 0;
  double tokens_ = 0;  // may go below 0: a debt later callers pay by waiting
  base::SteadyTime last_{};
  uint64_t gen_ = 0;  // bumped by SetRate
  std::atomic<int64_t> rateNow_{0};  // rate_ for readers without the lock
};

class SpeedMeter {
 public:
  static constexpr int kSamples = 64;

  // bytes is the cumulative count done so far.
  void Add(base::SteadyTime t, int64_t bytes);
  // Bytes per second over the newest samples no older than window, truncated.
  int64_t Rate(std::chrono::milliseconds window) const;
  void Reset();

 private:
  struct sample {
    base::SteadyTime t{};
    int64_t bytes = 0;
  };
  mutable std::mutex mu_;
  std::array<sample, kSamples> samples_{};
  int head_ = 0;
  int count_ = 0;
};

}  // namespace vtl::net
