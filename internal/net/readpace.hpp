// readPace: how the reader of one answer waits for bytes to gather.
//
// On a slow connection each read would wake the reader for the few KiB that
// arrived since the last one. The stream is asked to wake it only once about
// a tenth of a second's worth (at the connection's own pace, at most 512 KiB)
// is waiting; the kernel holds the bytes meanwhile. Streams that cannot do
// that get a short pause instead, until about 64 KiB are waiting (well inside
// a socket's first receive window, so the sender never stalls).
//
// One per answer, used by the thread reading it; only for reads without a
// speed limit (the limiters pace those).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/base/context.hpp"
#include "internal/net/net.hpp"

namespace vtl::net {

class readPace {
 public:
  // After a read of n bytes, with `left` bytes still due (-1 unknown) and
  // `room` bytes free for the next read: sets the stream's wake-up threshold,
  // or pauses. False when ctx ended during the pause.
  bool after(bodyStream& body, const base::Ctx& ctx, std::size_t n, std::int64_t left, std::size_t room);

  // The two rules: the pause for a connection bringing `rate` bytes
  // per second (zero when reading at once costs less than waiting), and the
  // number of waiting bytes that should wake its reader (0: any).
  static std::chrono::microseconds pauseFor(double rate, std::int64_t left);
  static std::size_t wakeBytes(double rate, std::int64_t left, std::size_t room);

 private:
  std::int64_t paced_ = -1;  // bytes since the first ones (-1: none yet)
  std::chrono::steady_clock::time_point from_{};
};

}  // namespace vtl::net
