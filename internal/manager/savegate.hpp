// saveGate: when the state file is written.
//
// Two kinds of change reach it. Most (progress notes, a run's status) may
// wait: `post` asks for a write within the gathering delay, and every change
// posted meanwhile rides along. A change the API is about to acknowledge must
// not be lost to a crash: `request` returns a ticket, and `waitFor` returns
// once a write that began after the request has ended. Requests that arrive
// while a write runs share the next one, so a burst of requests costs a few
// writes, not one each (group commit).
//
// One writer (the manager's save loop) calls `next` for work and `written`
// after each write. After a failed write the change stays due and is tried
// again after `retryDelay`, so a full disk is written as soon as there is
// room. `close` releases every waiter; a waiter then writes for itself.
//
// The gate's lock is a leaf: it is never held while writing or calling out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vtl::manager {

class saveGate {
 public:
  // A change that may wait for the gathering delay.
  void post();
  // A change that must be written now; the ticket to wait for.
  std::uint64_t request();
  // Waits until a write covering ticket has ended and returns its error; none
  // when the gate was closed before that (the caller must write itself).
  std::optional<base::Error> waitFor(std::uint64_t ticket);

  // Writer side: waits for work (at most delay for posted changes, at once
  // for requests); false when ctx ends first. ticket is what the write
  // covers: every request made before this call returned; urgent tells
  // whether a request waits for it.
  bool next(const base::Context& ctx, std::chrono::milliseconds delay, std::uint64_t& ticket, bool& urgent);
  void written(std::uint64_t ticket, const base::Error& err);
  void close();

  static constexpr std::chrono::milliseconds retryDelay{2000};

 private:
  std::mutex mu_;
  // Apart, so a change wakes only the writer, and only a finished write
  // wakes the (possibly hundreds of) waiters.
  std::condition_variable_any writerCv_;
  std::condition_variable doneCv_;
  bool dirty_ = false;     // a posted change is not written yet
  bool failed_ = false;    // the last write failed
  bool closed_ = false;
  std::uint64_t want_ = 0;  // last ticket handed out
  std::uint64_t done_ = 0;  // last ticket covered by an ended write
  base::Error lastErr_;
};

}  // namespace vtl::manager
