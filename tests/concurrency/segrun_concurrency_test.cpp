// Many segmented runs at once, each stopped at random moments and resumed,
// while the manager journals and polls them: nothing crashes, every saved
// plan claims only bytes that are on disk, and every file ends exact.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/segrun.hpp"
#include "support/segrun_env.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

// Both tests drive runs through start, stop and wait, then judge them by the saved record rather
// than by the run object. The first gives each of six downloads a driver thread, while a poller
// flushes and reads all the records. The second starts and stops one download twenty times with
// almost no time between.
constexpr int64_t MiB = 1 << 20;

}  // namespace

TEST(SegRunConcurrency, ManyRunsStoppedAtRandomMoments) {
  constexpr int kRuns = 6;
  constexpr int kStops = 3;
  SegEnv env;
  std::vector<SegRecord> recs;
  std::vector<Content> contents;
  for (int i = 0; i < kRuns; i++) {
    char id[13];
    std::snprintf(id, sizeof id, "c%011d", i);
    std::string path = "/f" + std::to_string(i) + ".bin";
    // Sizes and patterns differ per file, so bytes written to the wrong file or a wrong length
    // show in the final comparison.
    contents.push_back(Resource::pattern(3 * MiB + 1000 * i, 100 + i));
    Resource& r = env.srv.add(path, contents.back());
    r.etag("\"t" + std::to_string(i) + "\"").bytesPerSecond(3 * MiB);
    if (i % 2 == 1) r.dropRandomly(0.2, 7 + i);
    SegRecord rec;
    rec.id = id;
    rec.path = path;
    rec.fileName = "f" + std::to_string(i) + ".bin";
    rec.maxConns = 4;
    recs.push_back(rec);
  }
  ASSERT_TRUE(env.open(recs, [](vtl::manager::Options& o) { o.JournalEvery = 500ms; }));

  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      env.m->Flush();
      for (const auto& r : recs) (void)env.m->Get(r.id);
      std::this_thread::sleep_for(20ms);
    }
  });

  // Each driver writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> problems(kRuns);
  std::vector<std::thread> drivers;
  for (int i = 0; i < kRuns; i++) {
    drivers.emplace_back([&, i] {
      std::mt19937_64 rng(1234 + i);
      const std::string& id = recs[i].id;
      const Content& c = contents[i];
      // Rounds 0 to 2 are stopped early. Up to 21 more run undisturbed, which leaves room for runs
      // that end because of dropped connections.
      for (int round = 0; round <= kStops + 20; round++) {
        SegRun run = env.start(id);
        if (round < kStops) {
          int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(c.size()));
          // Ends when the run is done, when it has reached the random offset, or by a 1 in 97
          // chance at each 2 ms poll, so stops also fall at moments unrelated to the byte count.
          eventually([&] { return run->doneChan().isDone() || run->progress().first >= at || (rng() % 97) == 0; },
                     20s, 2ms);
          // Poll the views the way the manager's ticks do, from this thread too.
          (void)run->detail();
          (void)run->connCount();
          run.stop();
        }
        // The record is read only after the run has ended; before that the plan could still change
        // between reading it and comparing it with the disk.
        run.wait();
        auto d = env.rec(id);
        if (d.Status == "completed") break;
        // A run stopped very early may have no part file or segments yet, and then there is no
        // claim to check.
        if (!d.PartPath.empty() && !d.Segments.empty() && !planOnDisk(d.PartPath, c, d.Segments))
          problems[i] = "round " + std::to_string(round) + ": the saved plan claims bytes not on disk";
      }
      auto d = env.rec(id);
      if (d.Status != "completed") problems[i] += " not completed: " + d.Status + " " + d.Err;
      else if (!fileMatches(d.Dir + "/" + d.FileName, c)) problems[i] += " wrong bytes";
    });
  }
  for (auto& t : drivers) t.join();
  polling = false;
  poller.join();
  for (int i = 0; i < kRuns; i++) EXPECT_TRUE(problems[i].empty()) << recs[i].id << ": " << problems[i];
}

TEST(SegRunConcurrency, StopRightAfterStartEndsPromptly) {
  SegEnv env;
  Content c = Resource::pattern(8 * MiB, 3);
  // At 1 MiB per second the 8 MiB need about 8 s, so a run stopped at once cannot complete and
  // "paused" is the one right status.
  env.srv.add("/f.bin", c).bytesPerSecond(MiB);
  SegRecord rec;
  rec.path = "/f.bin";
  rec.maxConns = 8;
  ASSERT_TRUE(env.open({rec}));
  for (int i = 0; i < 20; i++) {
    SegRun run = env.start(rec.id);
    // Odd rounds give up the processor first, so the stop meets the run at different stages of its
    // start.
    if (i % 2) std::this_thread::yield();
    run.stop();
    // The bounded wait comes before `run.wait()`, so a run that ignores the stop fails here with a
    // message.
    ASSERT_TRUE(run->doneChan().waitFor(10s)) << "a stopped run did not end";
    run.wait();
    EXPECT_EQ(env.rec(rec.id).Status, "paused");
  }
}
