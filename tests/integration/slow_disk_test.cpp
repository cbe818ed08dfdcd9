// A download folder on a volume that hangs (a FUSE file system whose every
// lookup waits) stalls only what works on that folder: the list of the
// other downloads answers and other downloads are added meanwhile, because
// the manager never asks the disk while it holds its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "internal/manager/manager.hpp"
#include "support/gate_mount.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

TEST(SlowDisk, AFolderThatHangsStallsNeitherTheListNorOtherAdds) {
  // Declared before the mount, so that on a failure the mount is released
  // (ending the waits) before these are waited for.
  std::vector<std::future<void>> calls;
  std::thread mover;
  HttpTestServer srv;
  srv.add("/done.bin", Resource::pattern(4096, 3));
  srv.add("/other.bin", Resource::pattern(4096, 4));
  ManagerFixture f;
  ASSERT_TRUE(f.open(false));
  GateMount gate(f.root.file("gate"));
  if (!gate.why().empty()) GTEST_SKIP() << gate.why();
  struct joiner {
    GateMount& g;
    std::thread& t;
    ~joiner() {
      g.release();
      if (t.joinable()) t.join();
    }
  } join{gate, mover};

  AddRequest r;
  r.URL = srv.url("/done.bin");
  r.Dir = f.root.file("out");
  r.Start = true;
  auto done = f.m->Add(r);
  ASSERT_TRUE(done);
  ASSERT_TRUE(f.waitStatus(done->d.ID, "completed"));

  // The finished file is moved into the hanging folder: the move waits there.
  std::atomic<bool> moved{false};
  mover = std::thread([&] {
    Patch p;
    p.Dir = gate.path();
    (void)f.m->Update(done->d.ID, p);
    moved = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting(); })) << "the move never reached the hanging folder";
  ASSERT_FALSE(moved);

  // Meanwhile the list answers, and another download is added and completes.
  auto answers = [&](std::function<void()> fn, const char* what) {
    calls.push_back(std::async(std::launch::async, fn));
    EXPECT_EQ(calls.back().wait_for(10s), std::future_status::ready) << what << " waited for the hanging folder";
  };
  for (int i = 0; i < 3; ++i) answers([&] { (void)f.m->TakeSnapshot(0); }, "the list");
  std::string other;
  answers(
      [&] {
        AddRequest o = r;
        o.URL = srv.url("/other.bin");
        auto v = f.m->Add(o);
        if (v) other = v->d.ID;
      },
      "an add to another folder");
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(f.waitStatus(other, "completed"));
  EXPECT_FALSE(moved) << "the move did not wait at the gate";
}
