/*
 * Builds cancellation on std::stop_source and keeps a deadline as a plain time that is compared
 * with the steady clock when asked. A child copies its parent's deadline and hooks a stop callback
 * onto the parent, so a cancel travels downwards only. Waits hand the stop token and an end time
 * to a condition variable and end on whichever comes first.
 */
#include "internal/base/context.hpp"

#include <algorithm>

namespace vtl::base {

Ctx Context::background() { return Ctx(new Context()); }

Ctx Context::withCancel(const Ctx& parent) {
  Ctx c(new Context());
  if (parent) {
    c->deadline_ = parent->deadline_;
    // Raw pointer: the link is owned by the child and destroyed in its
    // destructor, before the child's stop source goes away.
    Context* raw = c.get();
    // If the parent has already stopped, the callback runs inside this constructor, which is how
    // the child starts out cancelled.
    c->parentLink_ = std::make_unique<Callback>(parent->src_.get_token(),
                                                std::function<void()>([raw] { raw->src_.request_stop(); }));
  }
  return c;
}

Ctx Context::withDeadline(const Ctx& parent, SteadyTime deadline) {
  Ctx c = withCancel(parent);
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 10 s
  // keeps the 5 s.
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, std::chrono::milliseconds timeout) {
  return withDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

// Destroying the link waits for a callback running on another thread, which may still be using
// src_.
Context::~Context() { parentLink_.reset(); }

void Context::cancel() { src_.request_stop(); }

bool Context::done() const {
  if (src_.stop_requested()) return true;
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

Error Context::err() const {
  // Tested first, so a context both cancelled and past its deadline reports ErrCancelled.
  if (src_.stop_requested()) return ErrCancelled;
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadline;
  return {};
}

std::chrono::milliseconds Context::remaining() const {
  if (!deadline_) return std::chrono::milliseconds::max();
  // The cast cuts fractions: with 0.9 ms left this returns 0 although done() is still false.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool Context::sleepFor(std::chrono::milliseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies this local cv, and the false predicate sends spurious wake-ups back to
  // waiting, so only a stop or the end time gets through.
  cv.wait_until(lk, src_.get_token(), waitEnd(d), [] { return false; });
  return !done();
}

void Context::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  if (deadline_)
    cv.wait_until(lk, src_.get_token(), *deadline_, [] { return false; });
  else
    cv.wait(lk, src_.get_token(), [] { return false; });
}

SteadyTime Context::waitEnd(std::chrono::milliseconds timeout) const {
  auto now = std::chrono::steady_clock::now();
  // Timeouts near max() must not overflow the clock.
  auto end = timeout >= std::chrono::hours(24 * 365 * 100) ? SteadyTime::max() : now + timeout;
  return deadline_ && *deadline_ < end ? *deadline_ : end;
}

Context::CallbackHandle Context::onCancel(std::function<void()> fn) const {
  return std::make_unique<Callback>(src_.get_token(), std::move(fn));
}

}  // namespace vtl::base
