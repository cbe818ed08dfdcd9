/*
 * Hands out a fixed number of connection slots, first come, first served. The count, the ticket
 * counter and the queue change only under mu_, and callbacks are moved out and called after it is
 * unlocked. A released slot goes straight to the first waiter without used_ dropping, so no
 * newcomer can grab it in between.
 */
#include "internal/net/connbudget.hpp"

#include <algorithm>

namespace vtl::net {

connBudget::connBudget(int slots) : slots_(std::max(1, slots)) {}

int connBudget::defaultSlots(std::uint64_t openFileLimit) {
  constexpr std::uint64_t kKept = 96;  // the program's own files, the API's connections
  constexpr std::uint64_t kPerSlot = 7;  // 3 in use, 3 parked idle, 1 part file
  // Guards the unsigned subtraction from wrapping. A limit of 1024 gives 928 / 7 = 132 slots; 96
  // or less gives the minimum, 4.
  std::uint64_t usable = openFileLimit > kKept ? openFileLimit - kKept : 0;
  return static_cast<int>(std::clamp<std::uint64_t>(usable / kPerSlot, 4, 256));
}

bool connBudget::tryTake() {
  std::lock_guard lk(mu_);
  if (used_ >= slots_ || !queue_.empty()) return false;
  used_++;
  return true;
}

std::uint64_t connBudget::enqueue(std::function<void()> granted) {
  std::uint64_t t;
  {
    std::lock_guard lk(mu_);
    t = ++next_;
    if (used_ >= slots_ || !queue_.empty()) {
      queue_.push_back({t, std::move(granted)});
      return t;
    }
    used_++;
  }
  granted();
  return t;
}

// False also means the slot may already have been granted, and then it still has to be given back
// with release.
bool connBudget::cancel(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const waiter& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void connBudget::release() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      used_ = std::max(0, used_ - 1);
      return;
    }
    next = std::move(queue_.front().granted);  // the slot passes on as it is
    queue_.pop_front();
  }
  next();
}

int connBudget::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

int connBudget::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace vtl::net
