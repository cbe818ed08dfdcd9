// Context: the cancellation token that travels from the manager to every run,
// from a run to its connections and from there to child processes.
//
// Rules:
//  - Contexts are shared (`std::shared_ptr<Context>`, alias `Ctx`). Whoever
//    makes one with `withCancel` / `withTimeout` owns the right to cancel it;
//    everyone else only observes.
//  - A child is cancelled when its parent is; cancelling a child never touches
//    the parent. A child of an already cancelled parent starts cancelled.
//  - A deadline counts as cancellation for `done()`, `err()` and every wait;
//    callbacks registered with `onCancel` run on an explicit cancel (or the
//    parent's), not when the deadline merely passes. Code that must react to
//    a deadline actively bounds its own waits with `remaining()`.
//  - Every blocking wait in the engine is a wait on a context (`sleepFor`,
//    `waitOn`), so a pause or the program's close never waits out a timer.
//  - `onCancel` callbacks run on the cancelling thread, or at once on the
//    registering thread when the context is already cancelled. They must be
//    short and must not take locks that the canceller may hold. The returned
//    handle unregisters the callback when destroyed (waiting for a running
//    callback to finish).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.hpp"

namespace vtl::base {

class Context;
using Ctx = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The monotonic clock in nanoseconds, for deadlines kept in an atomic.
inline std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Context {
 public:
  using Callback = std::stop_callback<std::function<void()>>;
  using CallbackHandle = std::unique_ptr<Callback>;

  // A root context that is never cancelled by anyone but its owner.
  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  static Ctx withTimeout(const Ctx& parent, std::chrono::milliseconds timeout);
  static Ctx withDeadline(const Ctx& parent, SteadyTime deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  // Cancelled, or past the deadline.
  bool done() const;
  // Empty while live; ErrCancelled or ErrDeadline once done.
  Error err() const;
  // Time until the deadline (max() when there is none; zero when past).
  std::chrono::milliseconds remaining() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }

  // Sleeps for d unless the context ends first. True when the full time
  // passed, false when the context ended.
  bool sleepFor(std::chrono::milliseconds d) const;
  // Blocks until the context ends.
  void wait() const;

  // Waits on cv until pred() holds, the timeout passes or the context ends.
  // Returns pred() at the end. lk must be locked on entry and is on return.
  template <class Lock, class Pred>
  bool waitOn(std::condition_variable_any& cv, Lock& lk, std::chrono::milliseconds timeout,
              Pred pred) const {
    return cv.wait_until(lk, src_.get_token(), waitEnd(timeout), pred);
  }
  template <class Lock, class Pred>
  bool waitOn(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    if (deadline_) return cv.wait_until(lk, src_.get_token(), *deadline_, pred);
    return cv.wait(lk, src_.get_token(), pred);
  }

  // The moment a wait of the given length must end: now + timeout, or the
  // deadline when that comes first.
  SteadyTime waitEnd(std::chrono::milliseconds timeout) const;

  [[nodiscard]] CallbackHandle onCancel(std::function<void()> fn) const;
  std::stop_token token() const { return src_.get_token(); }

 private:
  Context() = default;
  std::stop_source src_;
  std::optional<SteadyTime> deadline_;
  CallbackHandle parentLink_;  // cancels this context when the parent is cancelled
};

}  // namespace vtl::base
