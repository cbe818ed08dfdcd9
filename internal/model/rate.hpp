// The bounds of a speed limit.
#pragma once

#include <cstdint>

namespace vtl::model {

// The highest rate a limit can have: 2^31 KiB/s, far above any link, so it
// means "no limit" in practice. Every limit taken from outside is clamped to
// it; larger values would overflow on the way to bytes per second.
inline constexpr std::int64_t kMaxRateKB = std::int64_t{1} << 31;
inline constexpr std::int64_t kMaxRateBps = kMaxRateKB * 1024;

// A rate in bytes per second brought into 0..kMaxRateBps.
inline std::int64_t clampRate(std::int64_t bytesPerSec) {
  return bytesPerSec < 0 ? 0 : bytesPerSec > kMaxRateBps ? kMaxRateBps : bytesPerSec;
}

}  // namespace vtl::model
