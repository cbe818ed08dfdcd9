// The guard of the API transport's open connections: how many there may be
// (the oldest one that waits makes room for a new one), the deadline of a
// whole request head and of a whole request body, the first byte of the
// next request on a kept-alive connection, the share of connections that
// requests without a credential may hold, and a client that leaves while its
// request is handled (its context is cancelled).
//
// A connection that waits (for its head, the rest of its body, or its next
// request) can be shut down to make room; one whose request is handled
// without a body still coming, or whose answer is sent, cannot. Requests
// without a valid credential may hold at most untrustedMax connections past
// their head, so those left over always give the interface's token a slot:
// a client that sends heads announcing bodies and then a byte now and then
// shuts nobody out.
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
    std::chrono::milliseconds bodyTime{30000};  // for the whole body
    // Connections past their head that requests without a credential may
    // hold; 0: three quarters of maxOpen.
    std::size_t untrustedMax = 0;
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
  // (for its head, its next request, or the rest of its body), one without
  // a credential first, never one whose request is handled or answered.
  // False: refuse the new one.
  bool admit();
  // A new connection: its whole request head is due within headTime.
  void add(int fd);
  // The connection is about to be closed.
  void remove(int fd);
  // The next request line has arrived (if the first byte went unseen).
  void requestStarted(int fd);
  // Its request head is complete: no head deadline any more. trusted: the
  // request carries a valid credential. False when it does not and requests
  // without one hold their whole share already: the caller answers it
  // "busy" and closes the connection.
  bool headDone(int fd, bool trusted = true);
  // A handler runs for the request: ctx is cancelled if the client leaves.
  void handling(int fd, base::Ctx ctx);
  // A handler runs while the request's body is still coming: the whole body
  // is due within bodyTime, and until it is in the connection waits (it can
  // make room). ctx is cancelled if the client leaves.
  void bodyStarted(int fd, base::Ctx ctx);
  // The whole body is in.
  void bodyDone(int fd);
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
  enum class Phase { head, body, busy, idle };
  struct Conn {
    Phase phase = Phase::head;
    std::chrono::steady_clock::time_point since;     // when it entered the phase
    std::chrono::steady_clock::time_point deadline;  // head, body: when it is due
    bool trusted = false;  // its last request carried a valid credential
    bool counted = false;  // an untrusted request past its head (the share)
    base::Ctx ctx;         // set while a handler runs and the client is still there
    bool pinned = false;   // handled or answered: never shut down to make room
    bool dropped = false;  // shut down by the guard
    bool gone = false;     // the client has left: no longer watched
    bool polled = false;   // in the thread's current poll set
  };

  void run();
  void poke();
  void dropLocked(int fd, Conn& c);
  // Cancels ctx now when the client has left, else keeps it with the entry.
  void watchLocked(Conn& c, base::Ctx ctx, bool left, base::Ctx& cancelNow);

  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<int, Conn> conns_;
  bool running_ = false;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace vtl::api
