// A real manager on a temporary data folder, with its downloads folder inside
// it and a clock the test can move forward.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/manager/manager.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

// Both clocks of the manager: time passing moves both; the user setting the
// computer's clock moves only the wall clock.
struct TestClock {
  std::atomic<std::int64_t> offsetMs{0};
  std::atomic<std::int64_t> steadyOffsetMs{0};
  void advance(std::chrono::milliseconds d) {
    offsetMs += d.count();
    steadyOffsetMs += d.count();
  }
  void setWall(std::chrono::milliseconds by) { offsetMs += by.count(); }
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMs.load());
  }
  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(steadyOffsetMs.load());
  }
};

struct ManagerFixture {
  TempDir root;
  std::string data = root.file("data");
  std::string downloads = root.file("Downloads");
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  int maxConnections = 0;  // the manager's connection budget (0: its default)
  std::chrono::milliseconds toolSilence{0};  // Options::ToolSilence (0: its default)
  std::chrono::milliseconds idleTimeout{2000};  // Options::IdleTimeout
  std::chrono::milliseconds metadataWait{0};  // Options::MetadataWait (0: its default)
  std::shared_ptr<manager::Manager> m;

  // Opens (or reopens) the manager; settings are pointed at `downloads`.
  std::shared_ptr<manager::Manager> open(bool autoResume = false, int maxRetries = 3);
  void close();
  ~ManagerFixture();

  // Waits (up to limit) until the download reaches the status.
  bool waitStatus(const std::string& id, std::string_view status,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
};

}  // namespace vtl::test
