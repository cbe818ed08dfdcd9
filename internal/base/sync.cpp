#include "internal/base/sync.hpp"

namespace vtl::base {

void DoneSignal::signal() {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::isDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

void DoneSignal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool DoneSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

bool DoneSignal::waitUntil(SteadyTime t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return done_; });
}

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::done() {
  bool zero;
  {
    std::lock_guard lk(mu_);
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
}

void WakeSignal::post() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.waitOn(cv_, lk, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::tryTake() {
  std::lock_guard lk(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

}  // namespace vtl::base
