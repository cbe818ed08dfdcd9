// Many threads pausing, starting, changing, restarting and removing the same
// running downloads at once, with queue and stop-everything calls mixed in.
// Every wait is bounded; at the end no run may be left working unseen.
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
#include "support/layers.hpp"
#include "support/ops_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

constexpr int kDownloads = 6;
constexpr int kThreads = 8;
constexpr int kOpsPerThread = 40;

std::string pathOf(int i) { return "/c" + std::to_string(i) + ".bin"; }

TEST(OpsConcurrency, ManyThreadsOnTheSameDownloadsLeaveOneRunAtMost) {
  OpsEnv e(2);
  for (int i = 0; i < kDownloads; i++) e.srv.add(pathOf(i), Content::pattern(2 << 20, i)).bytesPerSecond(128 << 10);

  std::mutex idsMu;
  std::vector<std::string> ids;
  for (int i = 0; i < kDownloads; i++) ids.push_back(e.add(true, pathOf(i)));
  auto pick = [&](std::mt19937& rng) {
    std::lock_guard lk(idsMu);
    return ids[rng() % ids.size()];
  };

  std::string elsewhere = e.f.root.file("elsewhere");
  std::atomic<int> calls = 0;
  base::WaitGroup wg;
  wg.add(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int n = 0; n < kOpsPerThread; n++) {
        std::string id = pick(rng);
        int which = static_cast<int>(rng() % 16);
        Patch p;
        switch (which) {
          case 0: case 1: case 2: (void)e.m().Pause(id); break;
          case 3: case 4: case 5: (void)e.m().Start(id); break;
          case 6: (void)e.m().Restart(id); break;
          case 7:
            p.URL = e.srv.url(pathOf(static_cast<int>(rng() % kDownloads)));
            (void)e.m().Update(id, p);
            break;
          case 8:
            p.Dir = elsewhere + "/" + std::to_string(rng() % 3);
            p.FileName = "moved" + std::to_string(rng() % 4) + ".bin";
            (void)e.m().Update(id, p);
            break;
          case 9:
            p.LimitBps = static_cast<std::int64_t>(rng() % 3) * (64 << 10);
            p.Queue = rng() % 2 ? "main" : "";
            p.Desc = "thread " + std::to_string(t);
            (void)e.m().Update(id, p);
            break;
          case 10:
            if (rng() % 4 == 0) {
              (void)e.m().Remove(id, rng() % 2 == 0);
              // Keep the pool filled with a new download of the same file.
              std::string fresh = e.add(rng() % 2 == 0, pathOf(static_cast<int>(rng() % kDownloads)));
              std::lock_guard lk(idsMu);
              for (auto& x : ids)
                if (x == id) x = fresh;
            }
            break;
          case 11: (void)e.m().StartQueue("main"); break;
          case 12: (void)e.m().StopQueue("main"); break;
          case 13:
            if (rng() % 4 == 0) e.m().StopAll();
            break;
          case 14: {
            std::vector<std::string> order;
            {
              std::lock_guard lk(idsMu);
              order.assign(ids.rbegin(), ids.rend());
            }
            e.m().ReorderQueue("main", order);
            break;
          }
          default: {
            auto snap = e.m().TakeSnapshot(0);
            for (auto& v : snap.Items) (void)e.m().DetailOf(v.d.ID);
            break;
          }
        }
        calls++;
      }
      wg.done();
    });
  }
  // A deadlock would hang the joins below: fail loudly instead.
  if (!wg.waitFor(180s)) {
    std::fprintf(stderr, "operations still blocked after 180 s (%d calls done): deadlock\n", calls.load());
    std::abort();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), kThreads * kOpsPerThread);

  // Stop everything: afterwards no download may have a run, and the server
  // must see every transfer end (a run the manager lost track of would keep
  // fetching).
  e.m().StopAll();
  for (auto& d : e.m().List()) (void)e.m().Pause(d.ID);
  EXPECT_TRUE(eventually([&] { return e.m().TakeSnapshot(0).Active == 0; }, 20s));
  for (auto& d : e.m().List()) EXPECT_FALSE(isActive(d.Status)) << d.ID << " " << d.Status;
  EXPECT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kDownloads; i++)
          if (e.srv.stats(pathOf(i)).active != 0) return false;
        return true;
      },
      20s))
      << "a transfer goes on without a download that owns it";
  std::int64_t sent = e.srv.stats().bodyBytes;
  // Every download can still be driven to its end.
  for (int i = 0; i < kDownloads; i++) e.srv.at(pathOf(i)).bytesPerSecond(0);
  for (auto& d : e.m().List()) {
    if (d.Status == "completed") continue;
    ASSERT_FALSE(e.m().Start(d.ID)) << d.ID;
  }
  for (auto& d : e.m().List()) {
    auto ended = [](const Download& x) { return x.Status == "completed" || (x.Status == "error" && x.RetryAt == 0); };
    ASSERT_TRUE(e.waitFor(d.ID, ended, 60s)) << d.ID << " " << e.get(d.ID).Status;
    // A download whose address was changed to another file mid-way is told
    // apart by its sampled bytes; the user then fetches it again from zero.
    if (Download x = e.get(d.ID); x.Status == "error") {
      ASSERT_EQ(x.ErrCode, "changed") << x.Err;
      ASSERT_FALSE(e.m().Restart(d.ID));
    }
    EXPECT_TRUE(e.f.waitStatus(d.ID, "completed", 60s)) << d.ID << " " << e.get(d.ID).Err;
  }
  EXPECT_GE(e.srv.stats().bodyBytes, sent);
  // A completed download may have had its address changed afterwards, so the
  // file must be one of the served ones, whole and unmixed.
  for (auto& d : e.m().List()) {
    bool whole = false;
    for (int i = 0; i < kDownloads && !whole; i++)
      whole = fileMatches(d.Dir + "/" + d.FileName, Content::pattern(2 << 20, i));
    EXPECT_TRUE(whole) << d.ID << " " << d.Dir << "/" << d.FileName;
  }
}

}  // namespace
