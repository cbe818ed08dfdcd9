// A manager on a temporary data folder with downloads served by the
// in-process test server, for the segmented runner's tests.
//
//   SegEnv env;
//   auto& r = env.srv.add("/f.bin", Resource::pattern(8 << 20));
//   ASSERT_TRUE(env.open({{.id = kID, .path = "/f.bin", .maxConns = 8}}));
//   auto run = env.start(kID);   // a segRunner attached to the download
//   run.wait();
//   EXPECT_EQ(env.rec(kID).Status, "completed");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/segrun.hpp"
#include "internal/manager/manager.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

struct SegRecord {
  std::string id = "aaaaaaaaaaaa";
  std::string path = "/file.bin";  // on the test server
  std::string fileName = "file.bin";
  int maxConns = 4;
  // Extra keys merged into the record: a JSON object ("" for none), e.g.
  // R"({"size":100,"resumable":1,"segs":[{"s":0,"e":100,"p":0}]})". The
  // token @DIR@ is replaced by the downloads folder.
  std::string extra;
};

// One run on a thread of its own; stop() then wait() ends it.
class SegRun {
 public:
  SegRun() = default;
  explicit SegRun(std::shared_ptr<engine::segRunner> r);
  SegRun(SegRun&&) = default;
  SegRun& operator=(SegRun&&) = default;
  ~SegRun();
  engine::segRunner& operator*() const { return *r_; }
  engine::segRunner* operator->() const { return r_.get(); }
  const std::shared_ptr<engine::segRunner>& ptr() const { return r_; }
  void wait();
  void stop();

 private:
  std::shared_ptr<engine::segRunner> r_;
  std::thread t_;
};

class SegEnv {
 public:
  SegEnv();
  ~SegEnv();

  // Writes state.json with these records and opens the manager with short
  // time-outs (RetryBase 5 ms, IdleTimeout 300 ms, ConnectTimeout 3 s unless
  // tune changes them).
  bool open(const std::vector<SegRecord>& recs, const std::function<void(manager::Options&)>& tune = nullptr);

  // A runner over an httpSource for the download, attached to its item the
  // way the manager attaches one, running on its own thread.
  SegRun start(const std::string& id);
  // The same over another source.
  SegRun start(const std::string& id, std::unique_ptr<source::source> src);
  // The same through the manager's own start (the real wiring).
  base::Error startViaManager(const std::string& id);
  // Waits until the download has no runner (true) or the time is up.
  bool waitIdle(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(60));

  manager::itemPtr item(const std::string& id) const;
  model::Download rec(const std::string& id) const;
  std::string finalPath(const std::string& id) const;
  std::vector<std::string> logLines() const;
  const std::string& dlDir() const { return downloads.path(); }

  TempDir data;
  TempDir downloads;
  HttpTestServer srv;
  std::shared_ptr<manager::Manager> m;

 private:
  mutable std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Whether the file at path holds c's bytes over [S, P) of every segment of
// plan (the bytes a saved plan claims are written).
bool planOnDisk(const std::string& path, const Content& c, const std::vector<model::Segment>& plan);

// SHA-256 (hex) of a test-server content and of a file.
std::string sha256Of(const Content& c);
std::string sha256File(const std::string& path);

}  // namespace vtl::test
