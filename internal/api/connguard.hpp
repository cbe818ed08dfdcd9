// The guard of the API transport's open connections: how many there may be
// (the oldest one that waits makes room for a new one), the deadline of a
// whole request head, the first byte of the next request on a kept-alive
// connection, and a client that leaves while its request is handled (its
// context is cancelled).
//
// One thread waits in poll on every connection's socket and an eventfd. It
// wakes for a client leaving, the first byte of a kept-alive connection's
// next request, a new connection, a new head deadline or the next one due,
// never on a timer of its own, so idle connections cost nothing. Handling
// a request wakes it not at all.
//
// Descriptors: a connection's socket stays open from add() until remove();
// the transport calls remove() just before the socket is closed. The thread's
// poll may still hold a removed number, even after a new connection got it:
// an event is applied only to an entry that was in that poll set, and a new
// entry never is before the next rebuild, so a reused number is never acted
// on by mistake. shutdown() is done to a socket only under the lock, while its
// entry exists; close() never.
//
// Locking: mu_ guards the table and is never held while a context is
// cancelled (that runs callbacks of the request).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vtl::api {

class ConnGuard {
 public:
  struct Limits {
    std::size_t maxOpen = 256;
    std::chrono::milliseconds headTime{15000};
  };

  explicit ConnGuard(Limits limits);
  ~ConnGuard();
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

  // Starts the thread; an error when it cannot be started.
  base::Error start();
  // Stops the thread; the table stays as it is. Idempotent.
  void stop();

  // Before a new connection is taken: true when there is room for it, made
  // if need be by shutting down the connection that has waited longest
  // (for its head, its next request, or the rest of a body nobody reads),
  // never one whose request is handled or answered. False: refuse the new one.
  bool admit();
  // A new connection: its whole request head is due within headTime.
  void add(int fd);
  // The connection is about to be closed.
  void remove(int fd);
  // The next request line has arrived (if the first byte went unseen).
  void requestStarted(int fd);
  // Its request head is complete: no deadline until the next request.
  void headDone(int fd);
  // A handler runs for the request: ctx is cancelled if the client leaves.
  void handling(int fd, base::Ctx ctx);
  // The handler is done but the answer waits (for the rest of the body).
  void handled(int fd);
  // The answer is being sent.
  void answering(int fd);
  // The request is answered; the connection waits for the next one.
  // nextExpected false: it is about to be closed, not worth a wake-up.
  void idle(int fd, bool nextExpected = true);

  // Connections that are open and not shut down by the guard.
  std::size_t openCount() const;

 private:
  enum class Phase { head, busy, idle };
  struct Conn {
    Phase phase = Phase::head;
    std::chrono::steady_clock::time_point since;     // when it entered the phase
    std::chrono::steady_clock::time_point deadline;  // head: when the head is due
    base::Ctx ctx;         // set while a handler runs and the client is still there
    bool pinned = false;   // handled or answered: never shut down to make room
    bool dropped = false;  // shut down by the guard
    bool gone = false;     // the client has left: no longer watched
    bool polled = false;   // in the thread's current poll set
  };

  void run();
  void poke();
  void dropLocked(int fd, Conn& c);

  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<int, Conn> conns_;
  bool running_ = false;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace vtl::api
