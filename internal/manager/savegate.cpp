#include "internal/manager/savegate.hpp"

#include <algorithm>

namespace vtl::manager {

void saveGate::post() {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
  writerCv_.notify_one();
}

std::uint64_t saveGate::request() {
  std::uint64_t t;
  {
    std::lock_guard lk(mu_);
    t = ++want_;
  }
  writerCv_.notify_one();
  return t;
}

std::optional<base::Error> saveGate::waitFor(std::uint64_t ticket) {
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [&] { return done_ >= ticket || closed_; });
  if (done_ >= ticket) return lastErr_;
  return std::nullopt;
}

bool saveGate::next(const base::Context& ctx, std::chrono::milliseconds delay, std::uint64_t& ticket,
                    bool& urgentNow) {
  std::unique_lock lk(mu_);
  auto urgent = [&] { return want_ > done_; };
  if (!ctx.waitOn(writerCv_, lk, [&] { return dirty_ || urgent(); })) return false;
  if (!urgent()) {
    // Gather what else changes meanwhile; a request cuts the wait short. A
    // failed write is tried again a little later rather than at once.
    ctx.waitOn(writerCv_, lk, failed_ ? std::max(delay, retryDelay) : delay, urgent);
    if (ctx.done()) return false;
  }
  dirty_ = false;
  ticket = want_;
  urgentNow = urgent();
  return true;
}

void saveGate::written(std::uint64_t ticket, const base::Error& err) {
  {
    std::lock_guard lk(mu_);
    done_ = std::max(done_, ticket);
    lastErr_ = err;
    failed_ = static_cast<bool>(err);
    if (err) dirty_ = true;  // still to be written
  }
  doneCv_.notify_all();
}

void saveGate::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  doneCv_.notify_all();
  writerCv_.notify_all();
}

}  // namespace vtl::manager
