/*
 * Blocking and thread hand-over, built on a mutex and a condition variable per object. The
 * signalling classes change their state under the lock and notify after releasing it, so a woken
 * waiter need not queue for that lock; waits test the state itself, so a wake-up that came before
 * the wait is not lost. runThread passes work to one process-wide park: run fills the slot of an
 * idle thread or starts a detached one, and loop empties the slot, runs the work, signals its end
 * and parks again.
 */
#include "internal/base/sync.hpp"

#include <algorithm>
#include <thread>
#include <vector>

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
  // The result is the predicate's, not the reason for waking: a post already pending is taken even
  // when ctx is cancelled.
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

void Bell::ring() {
  {
    std::lock_guard lk(mu_);
    ++count_;
  }
  cv_.notify_all();
}

std::uint64_t Bell::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool Bell::waitPast(const Context& ctx, std::uint64_t seen, std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // Read count() before looking at the data: a ring in between makes count_ exceed seen, say 5
  // against 4, and the wait returns at once.
  return ctx.waitOn(cv_, lk, d, [&] { return count_ > seen; });
}

namespace {

// One parked (or busy) thread and the work handed to it.
struct parkedThread {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::shared_ptr<DoneSignal> done;
  bool has = false;
};

class threadPark {
 public:
  std::shared_ptr<DoneSignal> run(std::function<void()> fn) {
    auto done = std::make_shared<DoneSignal>();
    std::shared_ptr<parkedThread> p;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        // Leaving idle_ under mu_ claims the thread: no other caller can pick it, and its own
        // timeout check sees that work is coming.
        p = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (p) {
      std::lock_guard lk(p->mu);
      p->fn = std::move(fn);
      p->done = done;
      p->has = true;
      p->cv.notify_one();
      return done;
    }
    p = std::make_shared<parkedThread>();
    // No other thread knows this slot yet, so it is filled without its lock.
    p->fn = std::move(fn);
    p->done = done;
    p->has = true;
    std::thread([this, p] { loop(p); }).detach();
    return done;
  }

 private:
  void loop(const std::shared_ptr<parkedThread>& p) {
    for (;;) {
      std::function<void()> fn;
      std::shared_ptr<DoneSignal> done;
      {
        std::lock_guard lk(p->mu);
        fn = std::move(p->fn);
        done = std::move(p->done);
        p->fn = nullptr;
        // Cleared before the thread is listed as idle, so a later hand-over cannot be wiped out.
        p->has = false;
      }
      fn();
      fn = nullptr;  // the work's captures go before anyone is told it ended
      done->signal();
      done.reset();
      {
        std::lock_guard lk(mu_);
        idle_.push_back(p);
      }
      std::unique_lock lk(p->mu);
      // Work handed over since the push has already set has, so the wait returns at once.
      if (p->cv.wait_for(lk, kParkFor, [&] { return p->has; })) continue;
      {
        std::lock_guard pl(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), p);
        if (it != idle_.end()) {
          idle_.erase(it);
          return;  // nobody wanted it
        }
      }
      // Taken from the park just now: the work is on its way.
      p->cv.wait(lk, [&] { return p->has; });
    }
  }

  std::mutex mu_;  // never held while taking a thread's own mu, except by that thread
  std::vector<std::shared_ptr<parkedThread>> idle_;
};

}  // namespace

std::shared_ptr<DoneSignal> runThread(std::function<void()> fn) {
  static threadPark* park = new threadPark();  // never destroyed: parked threads outlive main
  return park->run(std::move(fn));
}

}  // namespace vtl::base
