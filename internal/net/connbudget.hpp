// connBudget: the connections all running downloads may hold at once.
//
// A run needs one slot before it starts at all (its first connection; the
// run's threads exist only from then on, so a thousand waiting downloads cost
// no threads). It waits in a queue, in the order the downloads were started,
// and shows as "connecting" meanwhile. Each further connection of a run takes
// a slot only when one is free and nobody is waiting (`tryTake`), so extra
// connections never overtake a download that has none.
//
// `granted` callbacks run outside the budget's lock: on the enqueuing thread
// when a slot is free at once, else on the thread whose `release` freed it.
// A granted callback starts a run, so `enqueue` and `release` are called with
// no lock held (not the manager's, not a runner's); `tryTake` and `cancel`
// never call out and may be called under any lock. The budget's own lock is
// a leaf.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace vtl::net {

class connBudget {
 public:
  explicit connBudget(int slots);

  // The default budget under a limit of open files: each connection takes a
  // socket and a wake-up pair, a parked idle one as many, a run its part
  // file, and the program keeps some for itself; at most 256.
  static int defaultSlots(std::uint64_t openFileLimit);

  int slots() const { return slots_; }
  // A slot at once, only when one is free and nobody waits.
  bool tryTake();
  // Waits in turn for a slot; granted runs once the slot is the caller's.
  // The ticket cancels the wait.
  std::uint64_t enqueue(std::function<void()> granted);
  // True when the ticket was still waiting (its granted never runs now).
  bool cancel(std::uint64_t ticket);
  // Gives a slot back: to the first waiter, or to the free ones.
  void release();

  int inUse() const;
  int waiting() const;

 private:
  struct waiter {
    std::uint64_t ticket;
    std::function<void()> granted;
  };
  const int slots_;
  mutable std::mutex mu_;
  int used_ = 0;
  std::uint64_t next_ = 0;
  std::deque<waiter> queue_;
};

}  // namespace vtl::net
