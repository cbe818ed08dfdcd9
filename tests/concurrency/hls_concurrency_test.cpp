// A stream download with eight workers paused and started again and again
// while other threads read its progress, details and the snapshot: it still
// ends with the exact bytes, and every piece that was finished before a stop
// is fetched only once more at most.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/manager/manager.hpp"
#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

TEST(StreamConcurrency, PausedAndStartedWhileWatchedEndsWithTheExactStream) {
  const StreamMedia& media = streamMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  ServeOptions o;
  o.list = "race.m3u8";
  o.crypt.rotateAt = 100;
  for (int i = 0; i < 16; ++i) {
    o.crypt.key1[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i + 1);
    o.crypt.iv1[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 3);
    o.crypt.key2[static_cast<std::size_t>(i)] = static_cast<unsigned char>(200 - i);
  }
  std::string url = serveStream(srv, "/r", media.ts, o);
  for (int i = 0; i < static_cast<int>(media.ts.pieces.size()); ++i)
    srv.at(piecePath("/r", media.ts, i)).bytesPerSecond(48 << 10);

  ManagerFixture f;
  ASSERT_TRUE(f.open(false, 3));
  Settings s = *f.m->settings();
  s.HLSToMP4 = false;
  ASSERT_FALSE(f.m->SetSettings(s));
  AddRequest r;
  r.URL = url;
  r.Kind = "hls";
  r.Dir = f.root.file("out");
  r.MaxConns = 8;
  r.Start = true;
  auto v = f.m->Add(r);
  ASSERT_TRUE(v) << v.error().message();
  const std::string id = v->d.ID;

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      (void)f.m->DetailOf(id);
      (void)f.m->TakeSnapshot(0);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::mt19937 rng(77);
  for (int round = 0; round < 12; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 120));
    (void)f.m->Pause(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    (void)f.m->Start(id);
  }
  bool done = f.waitStatus(id, "completed", 120s);
  stop = true;
  watcher.join();
  auto d = f.m->Get(id);
  ASSERT_TRUE(done) << d->ErrCode << ": " << d->Err;
  EXPECT_TRUE(slurp(d->Dir + "/" + d->FileName) == media.ts.joined());
  // Stops lose at most the pieces in transfer.
  std::int64_t requests = 0;
  for (int i = 0; i < static_cast<int>(media.ts.pieces.size()); ++i)
    requests += srv.stats(piecePath("/r", media.ts, i)).requests;
  EXPECT_LE(requests, static_cast<std::int64_t>(media.ts.pieces.size()) + 13 * 8);
}
