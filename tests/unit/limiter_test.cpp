#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/net/limiter.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using vtl::base::Context;
using vtl::base::SteadyTime;
using vtl::net::Limiter;
using vtl::net::SpeedMeter;

namespace {

// A clock that only moves when the test says so. reads counts the looks at
// it: Wait takes its bytes at the clock's time and starts its sleep without
// letting go of the limiter's lock in between.
struct FakeClock {
  SteadyTime now = SteadyTime() + 1000h;
  std::atomic<int> reads{0};
  Limiter::Clock fn() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(Limiter, DebtIsCarriedToTheNextCaller) {
  FakeClock clk;
  Limiter l(100'000, clk.fn());
  EXPECT_NEAR(secs(l.take(50'000)), 0.5, 1e-6);
  // A second caller at the same moment pays the first one's debt too.
  EXPECT_NEAR(secs(l.take(1)), 0.50001, 1e-6);
  clk.now += 500ms;
  EXPECT_NEAR(secs(l.take(1)), 20e-6, 1e-7);  // two one-byte debts left
}

TEST(Limiter, IdleBucketHoldsAQuarterSecond) {
  FakeClock clk;
  Limiter l(100'000, clk.fn());
  clk.now += 60s;
  EXPECT_EQ(l.take(25'000).count(), 0);
  EXPECT_GT(l.take(1).count(), 0);

  clk.now += 60s;
  EXPECT_NEAR(secs(l.take(30'000)), 0.05, 1e-6);  // 5,000 bytes beyond the burst
}

TEST(Limiter, NeverAsksForMoreThanFiveSeconds) {
  FakeClock clk;
  Limiter l(10, clk.fn());
  EXPECT_NEAR(secs(l.take(1'000'000'000)), 5.0, 1e-9);
}

TEST(Limiter, PacesASteadyStreamAtTheRate) {
  FakeClock clk;
  Limiter l(250'000, clk.fn());
  SteadyTime start = clk.now;
  int64_t passed = 0;
  while (clk.now - start < 10s) {
    clk.now += l.take(4096);
    passed += 4096;
  }
  double elapsed = secs(clk.now - start);
  EXPECT_NEAR(static_cast<double>(passed) / elapsed, 250'000, 250'000 * 0.01);
}

TEST(Limiter, SetRateResetsTheBucket) {
  FakeClock clk;
  Limiter l(0, clk.fn());
  EXPECT_EQ(l.take(1'000'000'000).count(), 0);  // unlimited
  clk.now += 60s;
  l.SetRate(100'000);
  EXPECT_EQ(l.Rate(), 100'000);
  EXPECT_NEAR(secs(l.take(1000)), 0.01, 1e-6);  // no burst saved up while unlimited

  l.SetRate(0);
  EXPECT_EQ(l.take(1'000'000).count(), 0);
  l.SetRate(-7);
  EXPECT_EQ(l.Rate(), 0);
  EXPECT_EQ(l.take(1'000'000).count(), 0);
}

TEST(Limiter, ZeroOrNegativeByteCountsPassFreely) {
  FakeClock clk;
  Limiter l(1000, clk.fn());
  EXPECT_EQ(l.take(0).count(), 0);
  EXPECT_EQ(l.take(-5).count(), 0);
  EXPECT_NEAR(secs(l.take(100)), 0.1, 1e-6);  // nothing was taken above
}

// The waits below would last 5 s; each is ended early by the event under
// test, so the bound only catches a wait that ignored it.
TEST(LimiterWait, CancellationEndsTheWait) {
  FakeClock clk;
  Limiter l(1000, clk.fn());
  auto ctx = Context::withCancel(Context::background());
  const int before = clk.reads;
  std::thread canceller([&] {
    vtl::test::eventually([&] { return clk.reads > before; });  // the wait has begun
    ctx->cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto err = l.Wait(*ctx, 5000);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_TRUE(err.is(vtl::base::ErrCancelled));
  EXPECT_LT(took, 3s);
}

TEST(LimiterWait, DeadlineEndsTheWait) {
  FakeClock clk;
  Limiter l(1000, clk.fn());
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto t0 = std::chrono::steady_clock::now();
  auto err = l.Wait(*ctx, 5000);
  EXPECT_TRUE(err.is(vtl::base::ErrDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(LimiterWait, AlreadyCancelledContextReturnsAtOnce) {
  Limiter l(1000);
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_TRUE(l.Wait(*ctx, 5000).is(vtl::base::ErrCancelled));
  // Without a limit there is nothing to wait for, cancelled or not.
  Limiter free(0);
  EXPECT_FALSE(free.Wait(*ctx, 5000));
}

TEST(LimiterWait, LiftingTheLimitWakesWaiters) {
  FakeClock clk;
  Limiter l(1000, clk.fn());
  auto ctx = Context::background();
  vtl::base::Error err;
  auto t0 = std::chrono::steady_clock::now();
  const int before = clk.reads;
  std::thread waiter([&] {
    err = l.Wait(*ctx, 5000);
  });
  EXPECT_TRUE(vtl::test::eventually([&] { return clk.reads > before; }));  // the waiter is asleep
  l.SetRate(0);
  waiter.join();
  EXPECT_FALSE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(l.Wait(*ctx, 1'000'000));  // and later waits pass freely
}

TEST(LimiterWait, SharedLimiterKeepsTheTotalAtItsRate) {
  constexpr int64_t kRate = 400'000;
  constexpr int64_t kChunk = 8192;
  Limiter l(kRate);
  auto ctx = Context::background();
  std::atomic<int64_t> passed{0};
  auto start = std::chrono::steady_clock::now();
  auto stopAt = start + 600ms;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < stopAt) {
        if (l.Wait(*ctx, kChunk)) return;
        passed += kChunk;
      }
    });
  for (auto& t : threads) t.join();
  double elapsed = secs(std::chrono::steady_clock::now() - start);
  double allowed = kRate * elapsed;
  // The bucket starts empty, so nothing beyond the rate may pass; a loaded
  // machine may oversleep, hence the loose lower bound.
  EXPECT_LE(static_cast<double>(passed.load()), allowed + 4 * kChunk);
  EXPECT_GE(static_cast<double>(passed.load()), allowed * 0.4);
}

struct meterCase {
  const char* what;
  std::vector<std::pair<int, int64_t>> samples;  // (ms, cumulative bytes)
  std::chrono::milliseconds window;
  int64_t want;
};

TEST(SpeedMeter, Rates) {
  std::vector<std::pair<int, int64_t>> faster;  // 2,000 B/s for 5 s, then 8,000 B/s
  for (int i = 0; i <= 20; ++i) {
    int ms = i * 500;
    int64_t b = ms <= 5000 ? ms * 2 : 10'000 + (ms - 5000) * 8;
    faster.push_back({ms, b});
  }
  std::vector<std::pair<int, int64_t>> ring;  // 100 samples, 1 s apart, bytes = i*i
  for (int i = 0; i < 100; ++i) ring.push_back({i * 1000, int64_t(i) * i});

  const meterCase cases[] = {
      {"no samples", {}, 3s, 0},
      {"one sample", {{0, 500}}, 3s, 0},
      {"two samples", {{0, 0}, {500, 1000}}, 3s, 2000},
      {"only the last 3 s count", faster, 3s, 8000},
      {"window reaching into the slow part", faster, 7s, (50'000 - 6'000) / 7},
      {"sample exactly at the window edge counts", {{0, 0}, {1000, 100}, {4000, 400}}, 3s, 100},
      {"no older sample within the window", {{0, 0}, {5000, 400}}, 3s, 0},
      {"count went back after a restart", {{0, 5000}, {500, 100}}, 3s, 0},
      {"same moment twice", {{500, 0}, {500, 900}}, 3s, 0},
      {"truncated to whole bytes", {{0, 0}, {3000, 1000}}, 3s, 333},
      {"ring keeps only the newest 64", ring, 1h, (99 * 99 - 36 * 36) / 63},
  };
  for (const auto& c : cases) {
    SpeedMeter m;
    SteadyTime t0 = SteadyTime() + 1h;
    for (auto [ms, b] : c.samples) m.Add(t0 + std::chrono::milliseconds(ms), b);
    EXPECT_EQ(m.Rate(c.window), c.want) << c.what;
  }
}

TEST(SpeedMeter, ResetForgetsEverything) {
  SpeedMeter m;
  SteadyTime t0 = SteadyTime() + 1h;
  m.Add(t0, 0);
  m.Add(t0 + 1s, 1000);
  ASSERT_EQ(m.Rate(3s), 1000);
  m.Reset();
  EXPECT_EQ(m.Rate(3s), 0);
  m.Add(t0 + 2s, 0);  // a new run starts from 0 bytes
  EXPECT_EQ(m.Rate(3s), 0);
  m.Add(t0 + 3s, 500);
  EXPECT_EQ(m.Rate(3s), 500);
}

}  // namespace
