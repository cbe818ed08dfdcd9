// Pieces of segRunner shared by its source files (segrun*.cpp) only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/engine/segrun.hpp"

namespace vtl::engine {

inline constexpr std::size_t kSegBufSize = 524288;       // one worker's read buffer
inline constexpr std::int64_t kMinSplit = 1048576;       // a new segment of unknown pace is at least this
inline constexpr std::int64_t kMinTake = 65536;          // the least taken over from a slow connection's end
// The first request of an HTTP download asks for this much: a small file
// comes whole, and a larger one's first connection never brings bytes past
// the end its segment gets when the file is split (an open-ended answer
// would go on until it is cut, a window's worth past that end).
inline constexpr std::int64_t kFirstAsk = 1048576;
// Bytes wait in a worker's buffer at most this long before they are written
// (the buffer is written at once when full; the run's first bytes too).
inline constexpr std::chrono::milliseconds kHoldMax{100};
inline constexpr int kMaxZeroStarts = 5;                 // a file without ranges fetched again at most this often
inline constexpr std::int64_t kSplitAlign = 4096;
inline constexpr std::int64_t kSampleLen = 16384;
inline constexpr std::size_t kEarlyFlush = 2048;
// Front to back: a connection's window before anything is known of the
// speed, and how far a waiting reader's place may lie ahead of a connection
// that is about to reach it.
inline constexpr std::int64_t kSeqFirstWindow = 4 << 20;
inline constexpr std::chrono::seconds kSeqWindowTime{4};
inline constexpr int kSeqRequestsPerWait = 40;
inline constexpr std::chrono::seconds kWantReach{2};

namespace segstate {
inline constexpr std::string_view Connecting = "connecting";
inline constexpr std::string_view Receiving = "receiving";
inline constexpr std::string_view Retry = "retry";
inline constexpr std::string_view Waiting = "waiting";
inline constexpr std::string_view Done = "done";
}  // namespace segstate

using base::steadyNs;

struct segRunner::rseg {
  std::int64_t start = 0;
  std::int64_t end = -1;  // exclusive; -1 while the size is unknown
  std::int64_t recv = 0;  // received up to here
  std::int64_t pos = 0;   // written up to here
  bool busy = false;
  bool dead = false;
  bool orphan = false;
  std::string_view state = segstate::Waiting;
  base::SteadyTime began{};
  base::SteadyTime lastAt{};  // when its current worker last received bytes
  std::int64_t got = 0;
  int fails = 0;
  // The request its worker is reading now (null between answers): cut when
  // another connection takes over all the rest of a segment that all but
  // stopped.
  base::Ctx answer;
  bool complete() const { return end >= 0 && recv >= end; }
};

struct segRunner::worker {
  int id = 0;
  base::Ctx ctx;
  std::atomic<bool> gotData{false};
  std::atomic<bool> connected{false};
  bool slot = false;  // holds a slot of the budget of its own (not the run's)
  // Its answer without validator waits for an overlap check numbered at
  // least overlapWant; overlapPass: it compared itself and reopens.
  std::uint64_t overlapWant = 0;
  bool overlapPass = false;
  std::shared_ptr<base::DoneSignal> th;  // set once the worker's thread is done with it
  segPtr seg;  // the range it works on (under the runner's mu_)
};

// The open part file; closed when the last holder lets go, so a journal
// flushing it outside the lock never touches a recycled descriptor.
struct segRunner::partFile {
  int fd = -1;
  // Taken around each pwrite: the kernel serialises buffered writes to one
  // inode anyway, and its lock spins while the holder copies, which burns a
  // core per waiting worker. A leaf lock, never held with the runner's mu_.
  std::mutex writeMu;
  std::string path;
  // Bytes the file must hold: its reserved size, or the end of the furthest
  // write. Shorter means it was cut while the run had it open.
  std::atomic<std::int64_t> extent{0};
  ~partFile();
  base::Error sync() const;
  // Starts writing the range to the disk without waiting, so that the flush
  // at the end (and each journal's) finds little left to write.
  void startWriteback(std::int64_t off, std::int64_t len) const;
  // Still the file this run opened and not cut short: a file deleted (or
  // its folder), replaced or truncated under a run would otherwise take
  // writes that end in a file of zeros, or a rename that fails only after
  // the whole transfer. byPath also compares the file at path (a lookup).
  base::Error intact(bool byPath) const;
};

// A deadline watched by the runner's watchdog: when it passes, `fired` is set
// and `target` cancelled. Re-arming is one atomic store.
struct segRunner::timerSlot {
  std::atomic<std::int64_t> at{0};  // steady ns; 0 = off
  std::atomic<bool> fired{false};
  base::Ctx target;
  void arm(std::chrono::nanoseconds d) { at.store(steadyNs() + d.count(), std::memory_order_relaxed); }
  void disarm() { at.store(0, std::memory_order_relaxed); }
};

// One thread per run that fires the connect and idle deadlines of every open
// request, checked every `grain`.
class segRunner::watchdog {
 public:
  explicit watchdog(std::chrono::milliseconds grain);
  ~watchdog();
  std::shared_ptr<timerSlot> add(base::Ctx target);
  void remove(const std::shared_ptr<timerSlot>& slot);

 private:
  void loop();
  std::chrono::milliseconds grain_;
  std::mutex mu_;
  std::vector<std::shared_ptr<timerSlot>> slots_;
  base::Ctx ctx_;
  std::shared_ptr<base::DoneSignal> th_;  // set once loop has returned
};

// One opened request: its body, what the answer said, and the token that
// aborts it. close() closes the body, then cancels the token.
struct segRunner::attempt {
  std::unique_ptr<net::bodyStream> body;
  source::openMeta meta;
  std::int64_t to = -1;  // the end asked for (exclusive); -1 the file's end
  base::Ctx ctx;
  std::shared_ptr<timerSlot> slot;
  watchdog* dog = nullptr;
  ~attempt() { close(); }
  void close() {
    if (body) {
      body->close();
      body.reset();
    }
    if (ctx) ctx->cancel();
    if (dog && slot) dog->remove(slot);
    dog = nullptr;
  }
};

// Shared pool of 512 KiB read buffers.
char* takeSegBuffer();
void giveSegBuffer(char* buf);

// Positional I/O that retries short transfers and interruptions.
base::Error pwriteAll(int fd, const char* buf, std::size_t n, std::int64_t off);
base::Error preadAll(int fd, char* buf, std::size_t n, std::int64_t off);

}  // namespace vtl::engine
