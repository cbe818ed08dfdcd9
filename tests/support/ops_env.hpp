// A real manager and the in-process server with helpers that bring a download
// into a chosen status, for the tests of the download operations and queues.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/manager.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

namespace vtl::test {

// Slow enough that a run of kOpsSize lasts about a minute over one connection.
inline constexpr std::int64_t kOpsSize = 4 << 20;
inline constexpr std::int64_t kOpsSlow = 64 << 10;

inline bool isActive(const std::string& st) { return model::Active(st); }

// Records every event the manager delivers. The records live in a box the
// listener shares, so an event delivered late, after the test's log is gone
// (deliveries run on threads of their own), lands there harmlessly.
struct EventLog {
  struct box {
    std::mutex mu;
    std::vector<manager::Event> events;
  };
  std::shared_ptr<box> b = std::make_shared<box>();
  void attach(manager::Manager& m) {
    m.Listen([b = b](const manager::Event& e) {
      std::lock_guard lk(b->mu);
      b->events.push_back(e);
    });
  }
  std::vector<manager::Event> of(const std::string& type) {
    std::lock_guard lk(b->mu);
    std::vector<manager::Event> out;
    for (auto& e : b->events)
      if (e.Type == type) out.push_back(e);
    return out;
  }
  int count(const std::string& type, const std::string& id) {
    std::lock_guard lk(b->mu);
    int n = 0;
    for (auto& e : b->events) n += e.Type == type && e.ID == id;
    return n;
  }
};

struct OpsEnv {
  HttpTestServer srv;
  ManagerFixture f;
  Resource& res = srv.add("/file.bin", Content::pattern(kOpsSize, 5));

  // maxRetries 0: a failing request ends the run at once.
  explicit OpsEnv(int maxRetries = 0) {
    res.bytesPerSecond(kOpsSlow);
    EXPECT_TRUE(f.open(false, maxRetries));
  }

  manager::Manager& m() { return *f.m; }

  model::Download get(const std::string& id) {
    auto d = f.m->Get(id);
    EXPECT_TRUE(d) << id;
    return d ? *d : model::Download{};
  }

  // A new download over one connection; started now, or queued in queue (or
  // "main" when none is named).
  std::string add(bool start, const std::string& path = "/file.bin", const std::string& queue = "") {
    manager::AddRequest r;
    r.URL = srv.url(path);
    r.Start = start;
    r.Queue = queue;
    r.MaxConns = 1;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d.ID : std::string();
  }

  bool waitFor(const std::string& id, std::function<bool(const model::Download&)> pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually(
        [&] {
          auto d = f.m->Get(id);
          return d && pred(*d);
        },
        limit);
  }

  // A download of /file.bin in the given status: "queued", "downloading"
  // (bytes written), "paused" (half done, part file on disk), "error" (an
  // automatic retry pending, not yet due) or "completed". Afterwards the
  // resource serves slowly and without faults.
  std::string make(std::string_view st) {
    std::string id;
    if (st == "queued") {
      id = add(false);
    } else if (st == "downloading" || st == "paused") {
      id = add(true);
      EXPECT_TRUE(waitFor(id, [](const model::Download& d) { return d.Status == "downloading" && d.Done > 0; }));
      if (st == "paused") {
        EXPECT_FALSE(f.m->Pause(id));
        EXPECT_EQ(get(id).Status, "paused");
      }
    } else if (st == "error") {
      res.fixedStatus(503);
      id = add(true);
      EXPECT_TRUE(waitFor(id, [](const model::Download& d) { return d.Status == "error" && d.RetryAt > 0; }));
      res.fixedStatus(0);
    } else if (st == "completed") {
      res.bytesPerSecond(0);
      id = add(true);
      EXPECT_TRUE(f.waitStatus(id, "completed"));
      res.bytesPerSecond(kOpsSlow);
    } else {
      ADD_FAILURE() << "no such status " << st;
    }
    EXPECT_EQ(get(id).Status, std::string(st));
    return id;
  }

  std::string finalPath(const model::Download& d) const { return d.Dir + "/" + d.FileName; }
};

}  // namespace vtl::test
