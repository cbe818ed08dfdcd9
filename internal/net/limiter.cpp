/*
 * Meters transfers with a token bucket and works out their speed from a ring of samples. Wait
 * books its bytes under mu_ before it sleeps, so threads sharing a limiter run up one common debt
 * and later callers are told to wait longer. SetRate clears that debt and bumps gen_, which ends
 * the sleeps in progress.
 */
#include "internal/net/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace vtl::net {

using model::clampRate;

namespace {

// The bucket holds a quarter second of traffic, so an idle spell never
// allows a longer burst than that.
constexpr double kBucketSeconds = 0.25;
constexpr std::chrono::seconds kMaxWait{5};

}  // namespace

Limiter::Limiter(int64_t bytesPerSec, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  rate_ = static_cast<double>(clampRate(bytesPerSec));
  rateNow_.store(static_cast<int64_t>(rate_), std::memory_order_relaxed);
  last_ = clock_();
}

void Limiter::SetRate(int64_t bytesPerSec) {
  {
    std::lock_guard lk(mu_);
    rate_ = static_cast<double>(clampRate(bytesPerSec));
    rateNow_.store(static_cast<int64_t>(rate_), std::memory_order_relaxed);
    tokens_ = 0;
    // Time that passed before the change must not earn tokens at the new rate.
    last_ = clock_();
    ++gen_;
  }
  changed_.notify_all();
}

std::chrono::nanoseconds Limiter::take(int64_t n) {
  std::lock_guard lk(mu_);
  return takeLocked(n);
}

std::chrono::nanoseconds Limiter::takeLocked(int64_t n) {
  if (n <= 0 || rate_ <= 0) return std::chrono::nanoseconds(0);
  auto now = clock_();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) tokens_ += elapsed * rate_;
  last_ = now;
  // Capped before n is taken: at 1,000,000 B/s after one idle second the bucket holds 250,000, so
  // taking 500,000 leaves -250,000 and a wait of 0.25 s.
  tokens_ = std::min(tokens_, kBucketSeconds * rate_);
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // Only the sleep is capped; the full debt stays in tokens_ for later calls.
  double secs = std::min(-tokens_ / rate_, static_cast<double>(kMaxWait.count()));
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(secs * 1e9)));
}

base::Error Limiter::Wait(const base::Context& ctx, int64_t n) {
  std::unique_lock lk(mu_);
  auto d = takeLocked(n);
  if (d <= std::chrono::nanoseconds(0)) return {};
  // The sleep is measured on the real clock: an injected clock only drives
  // the bucket arithmetic.
  auto end = std::chrono::steady_clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < end) end = *dl;
  // Read before wait_until releases the lock, so no SetRate can slip in unnoticed.
  uint64_t gen = gen_;
  changed_.wait_until(lk, ctx.token(), end, [&] { return gen_ != gen; });
  lk.unlock();
  if (ctx.done()) return ctx.err();
  return {};
}

void SpeedMeter::Add(base::SteadyTime t, int64_t bytes) {
  std::lock_guard lk(mu_);
  samples_[head_] = {t, bytes};
  head_ = (head_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
}

int64_t SpeedMeter::Rate(std::chrono::milliseconds window) const {
  std::lock_guard lk(mu_);
  if (count_ < 2) return 0;
  // Adding 2 * kSamples keeps the index from going negative: head_ 0 and back 0 give 127 % 64 =
  // 63, the slot written last.
  auto at = [&](int back) { return samples_[(head_ - 1 - back + 2 * kSamples) % kSamples]; };
  sample newest = at(0), oldest = newest;
  for (int i = 1; i < count_; ++i) {
    sample s = at(i);
    // Stopping at the first sample that is too old relies on samples being added in time order.
    if (newest.t - s.t > window) break;
    oldest = s;
  }
  double secs = std::chrono::duration<double>(newest.t - oldest.t).count();
  if (secs <= 0 || newest.bytes < oldest.bytes) return 0;
  return static_cast<int64_t>(static_cast<double>(newest.bytes - oldest.bytes) / secs);
}

void SpeedMeter::Reset() {
  std::lock_guard lk(mu_);
  head_ = 0;
  count_ = 0;
}

}  // namespace vtl::net
