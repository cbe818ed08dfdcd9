// Many downloads sharing two connection slots while threads pause, start,
// change and remove them: those waiting for a slot end cleanly when stopped,
// the slots always come back, and every download can still finish.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/sync.hpp"
#include "internal/manager/manager.hpp"
#include "internal/net/connbudget.hpp"
#include "support/layers.hpp"
#include "support/ops_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

// Twelve throttled downloads start on a manager limited to two connections, then six threads make
// 30 random calls each, drawing ids from a shared pool. The test then stops everything, waits
// until the budget shows no slot used or waited for, lifts the speed limit and starts whatever has
// not completed. The slots are counted while nothing runs, since a slot lost in the random phase
// could otherwise hide behind the remaining one.
constexpr int kDownloads = 12, kThreads = 6, kOpsPerThread = 30;

std::string pathOf(int i) { return "/b" + std::to_string(i) + ".bin"; }

TEST(BudgetConcurrency, DownloadsWaitingForSlotsStopStartAndFinishCleanly) {
  HttpTestServer srv;
  // 2 MiB at 256 KiB per second takes about 8 s, so the first two downloads still hold their slots
  // when the counts are checked below.
  for (int i = 0; i < kDownloads; i++) srv.add(pathOf(i), Content::pattern(2 << 20, 20 + i)).bytesPerSecond(256 << 10);
  ManagerFixture f;
  f.maxConnections = 2;
  ASSERT_TRUE(f.open(false, 3));
  Manager& m = *f.m;
  std::vector<std::string> ids;
  for (int i = 0; i < kDownloads; i++) {
    AddRequest r;
    r.URL = srv.url(pathOf(i));
    r.Start = true;
    auto v = m.Add(r);
    ASSERT_TRUE(v);
    ids.push_back(v->d.ID);
  }
  // All but two wait for a slot, shown as connecting.
  EXPECT_EQ(m.budget()->inUse(), 2);
  EXPECT_EQ(m.budget()->waiting(), kDownloads - 2);

  // Guards `ids`, whose entries are replaced as downloads are removed. It is held only to copy or
  // swap an id, not across a manager call, so the test's own lock cannot cause a deadlock.
  std::mutex idsMu;
  std::atomic<int> calls = 0;
  base::WaitGroup wg;
  wg.add(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      for (int n = 0; n < kOpsPerThread; n++) {
        std::string id;
        {
          std::lock_guard lk(idsMu);
          id = ids[rng() % ids.size()];
        }
        Patch p;
        // Of eight outcomes two pause and three start, so work keeps going. A removal comes in 1
        // of 24 draws and a stop of everything in 1 of 40. Results are dropped because another
        // thread may have removed the id meanwhile.
        switch (rng() % 8) {
          case 0: case 1: (void)m.Pause(id); break;
          case 2: case 3: case 4: (void)m.Start(id); break;
          case 5:
            p.MaxConns = 1 + static_cast<int>(rng() % 4);
            p.FileName = "n" + std::to_string(rng() % 5) + ".bin";
            (void)m.Update(id, p);
            break;
          case 6:
            if (rng() % 3 == 0) {
              (void)m.Remove(id, true);
              AddRequest r;
              r.URL = srv.url(pathOf(static_cast<int>(rng() % kDownloads)));
              r.Start = rng() % 2 == 0;
              if (auto v = m.Add(r)) {
                std::lock_guard lk(idsMu);
                // If another thread has already replaced this id, nothing matches and the new
                // download stays out of the pool. The closing loops go over `m.List()`, so they
                // still cover it.
                for (auto& x : ids)
                  if (x == id) x = v->d.ID;
              }
            }
            break;
          default:
            if (rng() % 5 == 0) m.StopAll();
            break;
        }
        calls++;
      }
      wg.done();
    });
  }
  // `join` has no time limit, so the bounded wait comes first and turns a hang into a message and
  // an abort.
  if (!wg.waitFor(180s)) {
    std::fprintf(stderr, "operations still blocked after 180 s (%d calls done): deadlock\n", calls.load());
    std::abort();
  }
  for (auto& th : threads) th.join();

  // Everything stopped: no run is left, and every slot is back.
  m.StopAll();
  EXPECT_TRUE(eventually([&] { return m.TakeSnapshot(0).Active == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return m.budget()->inUse() == 0 && m.budget()->waiting() == 0; }, 20s))
      << m.budget()->inUse() << " in use, " << m.budget()->waiting() << " waiting";

  // Started all at once again, they take turns and all complete.
  for (int i = 0; i < kDownloads; i++) srv.at(pathOf(i)).bytesPerSecond(0);
  for (auto& d : m.List()) {
    if (d.Status != "completed") {
      ASSERT_FALSE(m.Start(d.ID)) << d.ID;
    }
  }
  for (auto& d : m.List()) EXPECT_TRUE(f.waitStatus(d.ID, "completed", 60s)) << d.ID << " " << m.Get(d.ID)->Err;
  EXPECT_TRUE(eventually([&] { return m.budget()->inUse() == 0; }, 10s));
}

}  // namespace
