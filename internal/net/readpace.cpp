/*
 * Keeps a reader from waking for a few bytes at a time: it measures the average rate since the
 * first read and asks the stream to wake it at a matching threshold. When the stream does not
 * accept one, a short sleep of the calling thread takes its place. Only the byte count and the
 * start time persist between reads.
 */
#include "internal/net/readpace.hpp"

#include <algorithm>

namespace vtl::net {

namespace {

constexpr double kWakeFor = 0.1;  // seconds
constexpr std::int64_t kWakeMax = 512 * 1024;
constexpr std::int64_t kWakeMin = 16 * 1024;
constexpr std::int64_t kCoalesce = 64 * 1024;
constexpr std::chrono::milliseconds kMaxPause{20};

}  // namespace

std::chrono::microseconds readPace::pauseFor(double rate, std::int64_t left) {
  if (rate <= 0) return {};
  std::int64_t want = left < 0 ? kCoalesce : std::min(left, kCoalesce);
  // At 10 MB/s, 64 KiB take about 6.5 ms; at 100 MB/s about 0.66 ms, under the 1 ms floor, so
  // there is no pause.
  auto us = static_cast<std::int64_t>(static_cast<double>(want) / rate * 1e6);
  if (us < 1000) return {};
  return std::chrono::microseconds(std::min<std::int64_t>(us, kMaxPause.count() * 1000));
}

std::size_t readPace::wakeBytes(double rate, std::int64_t left, std::size_t room) {
  // At 1000000 bytes per second this is 100000, rounded down below to 98304.
  auto b = static_cast<std::int64_t>(rate * kWakeFor);
  b = std::min({b, kWakeMax, static_cast<std::int64_t>(room)});
  if (left >= 0) b = std::min(b, left);
  // In whole kWakeMin steps, so that the stream's threshold changes seldom.
  return b < kWakeMin ? 0 : static_cast<std::size_t>(b / kWakeMin * kWakeMin);
}

bool readPace::after(bodyStream& body, const base::Ctx& ctx, std::size_t n, std::int64_t left, std::size_t room) {
  // A read this big found plenty waiting: the connection is fast enough.
  if (n >= static_cast<std::size_t>(kWakeMax)) return true;
  auto now = std::chrono::steady_clock::now();
  if (paced_ < 0) {
    paced_ = 0;  // the pace counts from the first bytes on
    from_ = now;
    return true;
  }
  paced_ += static_cast<std::int64_t>(n);
  double secs = std::chrono::duration<double>(now - from_).count();
  // Within the first 5 ms the rate stays 0, which yields neither a threshold nor a pause.
  double rate = secs > 0.005 ? static_cast<double>(paced_) / secs : 0;
  if (body.wakeAt(wakeBytes(rate, left, room))) return true;
  auto pause = room >= static_cast<std::size_t>(kCoalesce) && n < static_cast<std::size_t>(kCoalesce)
                   ? pauseFor(rate, left)
                   : std::chrono::microseconds{};
  if (pause.count() <= 0) return true;
  return ctx->sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
}

}  // namespace vtl::net
