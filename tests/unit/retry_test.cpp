// The one retry schedule: the waits of a connection that keeps failing, and
// of the manager's automatic retries of a failed download.
#include <gtest/gtest.h>

#include "internal/engine/retry.hpp"

using namespace std::chrono_literals;
namespace retry = vtl::engine::retry;

TEST(Retry, ConnectionWaitsDoubleUpToTheirCapWithAQuarterOfJitter) {
  // Failure n in a row with a base of 500 ms: the wait lies in [low, high].
  const struct {
    int n;
    std::chrono::milliseconds low, high;
  } cases[] = {{-1, 500ms, 625ms},    {0, 500ms, 625ms},     {1, 500ms, 625ms},     {2, 1000ms, 1250ms},
               {3, 2000ms, 2500ms},   {4, 4000ms, 5000ms},   {5, 8000ms, 10000ms},  {6, 16000ms, 20000ms},
               {7, 20000ms, 25000ms}, {9, 20000ms, 25000ms}, {40, 20000ms, 25000ms}};
  for (const auto& c : cases) {
    for (int i = 0; i < 20; i++) {
      auto d = retry::connDelay(500ms, c.n);
      EXPECT_GE(d, c.low) << c.n;
      EXPECT_LE(d, c.high) << c.n;
    }
  }
  // A server's Retry-After is waited for in full.
  EXPECT_EQ(retry::connDelay(500ms, 1, 30s), 30s);
}

TEST(Retry, DownloadRetriesWaitLongerEachTime) {
  const struct {
    int n;
    std::chrono::milliseconds wait;
  } cases[] = {{0, 10s}, {1, 10s}, {2, 20s}, {3, 45s}, {4, 2min}, {6, 2min}, {7, 5min}, {199, 5min}};
  for (const auto& c : cases) EXPECT_EQ(retry::downloadDelay(c.n), c.wait) << c.n;
}
