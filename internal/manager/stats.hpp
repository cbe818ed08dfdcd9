// Daily transfer statistics ("stats.json"): bytes and finished files per
// local day, with totals since counting began. Has its own lock, which is
// never held together with the manager's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace vtl::manager {

struct DayStat {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

struct DayStatView {
  std::string day;
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

class Stats {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Reads "stats.json" (or its backup); anything unreadable gives empty
  // statistics that start counting at now.
  static Stats loadStats(const std::string& dataDir, TimePoint now);

  void addBytes(TimePoint t, std::int64_t n);
  void addFile(TimePoint t);
  // Writes the file when something changed since the last save.
  base::Error save(const std::string& dataDir);

  struct Totals {
    std::int64_t totalBytes = 0, totalFiles = 0, since = 0;
    std::vector<DayStatView> days;  // oldest first, today last
  };
  // Totals and the n days ending with the day of now (zeros for quiet days).
  Totals snapshot(int n, TimePoint now) const;

  // The local date of t as "YYYY-MM-DD".
  static std::string dayKey(TimePoint t);

  Stats() = default;
  Stats(Stats&& o) noexcept;
  Stats& operator=(Stats&& o) noexcept;

 private:
  DayStat& dayLocked(TimePoint t);
  mutable std::mutex mu_;
  std::map<std::string, DayStat> days_;
  std::int64_t totalBytes_ = 0;
  std::int64_t totalFiles_ = 0;
  std::int64_t since_ = 0;
  bool changed_ = false;
};

}  // namespace vtl::manager
