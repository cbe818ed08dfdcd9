// Small synchronisation pieces shared by the whole program.
//
//  - DoneSignal: a one-shot completion event. `signal()` may be called any
//    number of times (only the first counts); any number of threads wait on
//    it, with or without a time limit. A run's `doneChan` is one.
//  - WaitGroup: counts threads that must end before their owner goes away
//    (`add` before starting the thread, `done` as its last act, `wait` joins).
//  - WakeSignal: a one-slot wake-up. `post()` never blocks; a second post
//    while one is pending is dropped. One consumer waits with `wait(ctx)`.
//    The manager's save loop and the program's exit wait use it.
//  - Bell: tells any number of waiters that something changed (bytes of a
//    file were written). `ring()` never blocks; a waiter remembers the count
//    it last saw and waits for a later one.
//  - runThread: runs a function on a thread of its own. The thread is taken
//    from those parked after earlier work when there is one: a burst of
//    short-lived threads (connections, runs, event deliveries) would else
//    create and end a thread each, and every end unmaps the stack's pages,
//    which interrupts every core the program runs on. A parked thread ends
//    after kParkFor without work.
//
// None of them holds its lock while calling out, so they can be used under
// any other lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/context.hpp"

namespace vtl::base {

class DoneSignal {
 public:
  void signal();
  bool isDone() const;
  void wait() const;
  // True when signalled within d.
  bool waitFor(std::chrono::milliseconds d) const;
  bool waitUntil(SteadyTime t) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait() const;
  // True when the count reached zero within d.
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

class WakeSignal {
 public:
  void post();
  // Waits for a post; consumes it and returns true. Returns false when the
  // context ends first (a pending post stays pending).
  bool wait(const Context& ctx);
  // Consumes a pending post without waiting; true if there was one.
  bool tryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

class Bell {
 public:
  void ring();
  std::uint64_t count() const;
  // Waits until the count passes seen, at most d; false when d passed or
  // the context ended first.
  bool waitPast(const Context& ctx, std::uint64_t seen, std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::uint64_t count_ = 0;
};

inline constexpr std::chrono::milliseconds kParkFor{250};

// Starts fn on a thread of its own (a parked one or a new one). The signal is
// set once fn has returned and its captures are gone, so waiting on it joins
// the work. Throws std::system_error, as std::thread does, when no thread can
// be started.
std::shared_ptr<DoneSignal> runThread(std::function<void()> fn);

}  // namespace vtl::base
