// Many threads entering the manager and the shared primitives at once. Also
// built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/sync.hpp"
#include "internal/manager/manager.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace std::chrono_literals;

// Two tests put shared objects under load and then check exact totals. In the first, eight threads
// each update a record of their own while reading a neighbour's, changing the speed limit,
// emitting events and saving the state. In the second, a root context is cancelled while four
// children sleep on it and another thread posts to a wake signal. Both join their threads before
// the final checks.
TEST(Concurrency, ManagerUpdatesReadsSettingsAndSavesAtOnce) {
  test::TempDir dir;
  nlohmann::json recs = nlohmann::json::array();
  for (int i = 0; i < 8; i++) {
    char id[13];
    std::snprintf(id, sizeof id, "%012d", i);
    // Twelve digits and the closing zero fill the 13 bytes exactly.
    recs.push_back({{"id", id}, {"url", "http://127.0.0.1/x"}, {"kind", "http"}, {"status", "paused"}});
  }
  test::spit(dir.file("state.json"), nlohmann::json{{"version", 1}, {"downloads", recs}}.dump());
  manager::Options o;
  o.DataDir = dir.path();
  o.NoAutoResume = true;
  auto m = *manager::Manager::NewManager(o);
  std::atomic<int> events = 0;
  m->Listen([&](const manager::Event&) { events++; });

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      auto list = m->List();
      auto it = m->get(list[t].ID);
      for (int i = 0; i < 200; i++) {
        m->update(it, [&](model::Download& d) { d.Done = i; });
        (void)m->Get(list[(t + 1) % 8].ID);
        (void)m->settings()->MaxConns;
        if (i % 50 == 0) {
          (void)m->SetSpeedLimit(i % 100 == 0, 100 + i);
          // Reached at i = 0, 50, 100 and 150, so eight threads emit 32 events. The total below
          // also requires that the other calls send the listener none.
          m->emit(manager::Event{"added", it->d.ID, "", "", "", "", ""});
          (void)m->saveState();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  m->Close();
  EXPECT_EQ(events, 8 * 4);
  // Each record has a single writer, whose last value is 199; anything else is a lost update.
  for (auto& d : m->List()) EXPECT_EQ(d.Done, 199);
}

TEST(Concurrency, ContextCancelRacesWithWaitersAndCallbacks) {
  for (int round = 0; round < 20; round++) {
    auto root = base::Context::withCancel(base::Context::background());
    std::atomic<int> woke = 0, calls = 0;
    std::vector<base::Context::CallbackHandle> handles;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
      auto child = base::Context::withCancel(root);
      handles.push_back(child->onCancel([&] { calls++; }));
      waiters.emplace_back([child, &woke] {
        // The cancel may come before this sleep begins, and it must still end early then.
        if (!child->sleepFor(30s)) woke++;
      });
    }
    base::WakeSignal wake;
    std::thread poster([&] {
      for (int i = 0; i < 100; i++) wake.post();
    });
    root->cancel();
    for (auto& w : waiters) w.join();
    poster.join();
    EXPECT_EQ(woke, 4);
    EXPECT_EQ(calls, 4);
    // Nothing took a signal during the posts, so one must be left, however many of the 100 were
    // merged.
    EXPECT_TRUE(wake.tryTake());
  }
}
