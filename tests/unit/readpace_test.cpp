#include "internal/net/readpace.hpp"

#include <gtest/gtest.h>
#include "support/layers.hpp"

namespace vtl::test {
namespace {

// The wake-up threshold never asks for more than the answer still has to
// bring or the buffer can take (the reader would sleep until the poll's
// fallback), and a fast or nearly finished answer is read at once.
TEST(ReadPace, WakeThresholdStaysWithinWhatCanArrive) {
  struct row {
    double rate;
    std::int64_t left;
    std::size_t room;
    std::size_t want;
  } rows[] = {
      {512 * 1024, -1, 1 << 20, 48 * 1024},      // a tenth of a second, in 16 KiB steps
      {512 * 1024, 20 * 1024, 1 << 20, 16 * 1024},  // no more than is left
      {512 * 1024, 8 * 1024, 1 << 20, 0},           // too little left to wait for
      {64 << 20, -1, 1 << 20, 512 * 1024},          // at most 512 KiB
      {64 << 20, -1, 100 * 1024, 96 * 1024},        // no more than the buffer takes
      {0, -1, 1 << 20, 0},                          // no pace yet
  };
  for (const auto& r : rows) {
    EXPECT_EQ(readPace::wakeBytes(r.rate, r.left, r.room), r.want) << r.rate << " " << r.left << " " << r.room;
  }
}

TEST(ReadPace, PauseIsShortAndOnlyWhereItSavesWakeUps) {
  using std::chrono::microseconds;
  EXPECT_EQ(readPace::pauseFor(0, -1), microseconds(0));
  EXPECT_EQ(readPace::pauseFor(1e9, -1), microseconds(0));        // 64 KiB in well under a millisecond
  EXPECT_EQ(readPace::pauseFor(1024, -1), microseconds(20000));   // capped at 20 ms
  EXPECT_EQ(readPace::pauseFor(16 << 20, -1), microseconds(3906));  // 64 KiB at 16 MiB/s
  EXPECT_EQ(readPace::pauseFor(16 << 20, 16 * 1024), microseconds(0));  // what is left comes at once
}

}  // namespace
}  // namespace vtl::test
