/*
 * Counts downloaded bytes and finished files per local calendar day and in total, and keeps them
 * in stats.json. Additions change memory and set a flag; save writes only when that flag is set.
 * Old days are dropped as the map grows while the totals are kept, so the totals can exceed the
 * sum of the days. One mutex guards all of it and is not held during the file write.
 */
#include "internal/manager/stats.hpp"

#include <ctime>

#include "internal/base/json.hpp"
#include "internal/plat/files.hpp"

namespace vtl::manager {

using base::Json;
using plat::readFileWithBackup;
using plat::writeFileAtomic;

namespace {
std::int64_t unixMs(Stats::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

Stats::Stats(Stats&& o) noexcept {
  std::lock_guard lk(o.mu_);
  days_ = std::move(o.days_);
  totalBytes_ = o.totalBytes_;
  totalFiles_ = o.totalFiles_;
  since_ = o.since_;
  changed_ = o.changed_;
}

Stats& Stats::operator=(Stats&& o) noexcept {
  // Self-assignment must leave before the lock, which would otherwise take the same mutex twice.
  if (this == &o) return *this;
  std::scoped_lock lk(mu_, o.mu_);
  days_ = std::move(o.days_);
  totalBytes_ = o.totalBytes_;
  totalFiles_ = o.totalFiles_;
  since_ = o.since_;
  changed_ = o.changed_;
  return *this;
}

std::string Stats::dayKey(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  // The key takes 10 characters and a terminator, which fits the 16 bytes; strftime returns 0 if
  // it ever does not.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return {};
  return buf;
}

Stats Stats::loadStats(const std::string& dataDir, TimePoint now) {
  Stats s;
  s.since_ = unixMs(now);
  auto bytes = readFileWithBackup(dataDir + "/stats.json");
  if (!bytes || bytes->empty()) return s;
  Json j = base::parseJson(*bytes);
  if (!j.is_object()) return s;
  auto days = j.find("days");
  if (days == j.end() || !days->is_object()) return s;
  for (auto& [day, v] : days->items()) {
    if (!v.is_object()) continue;
    DayStat d;
    base::readField(v, "bytes", d.bytes);
    base::readField(v, "files", d.files);
    s.days_[day] = d;
  }
  base::readField(j, "totalBytes", s.totalBytes_);
  base::readField(j, "totalFiles", s.totalFiles_);
  std::int64_t since = 0;
  base::readField(j, "since", since);
  // A missing or non-positive start keeps the current time set above.
  if (since > 0) s.since_ = since;
  return s;
}

DayStat& Stats::dayLocked(TimePoint t) {
  auto key = dayKey(t);
  auto it = days_.find(key);
  if (it != days_.end()) return it->second;
  auto& d = days_[key];
  // Trimming goes well below the trigger so that it is rare: the 401st day removes the 31 oldest
  // at once.
  if (days_.size() > 400) {
    // std::map is ordered by key, and the keys sort by date.
    while (days_.size() > 370) days_.erase(days_.begin());
    // Looked up again because d may dangle: with the clock set far back, the new key is itself
    // among the oldest and was just erased.
    return days_[key];
  }
  return d;
}

void Stats::addBytes(TimePoint t, std::int64_t n) {
  std::lock_guard lk(mu_);
  dayLocked(t).bytes += n;
  totalBytes_ += n;
  changed_ = true;
}

void Stats::addFile(TimePoint t) {
  std::lock_guard lk(mu_);
  dayLocked(t).files += 1;
  totalFiles_ += 1;
  changed_ = true;
}

base::Error Stats::save(const std::string& dataDir) {
  std::string bytes;
  {
    std::lock_guard lk(mu_);
    if (!changed_) return {};
    // Cleared together with taking the copy, before the write: bytes added while the file is
    // written set it again and reach the next save.
    changed_ = false;
    Json days = Json::object();
    for (auto& [k, d] : days_) days[k] = Json{{"bytes", d.bytes}, {"files", d.files}};
    bytes = base::dumpJson(Json{{"days", days}, {"totalBytes", totalBytes_}, {"totalFiles", totalFiles_},
                                {"since", since_}});
  }
  auto err = writeFileAtomic(dataDir + "/stats.json", bytes, 0600);
  if (err) {
    std::lock_guard lk(mu_);
    changed_ = true;  // try again at the next save
  }
  return err;
}

Stats::Totals Stats::snapshot(int n, TimePoint now) const {
  // Returns n days, oldest first and ending today, with zeros for days that have no entry. A count
  // below 1 means 30.
  if (n < 1) n = 30;
  Totals out;
  std::lock_guard lk(mu_);
  out.totalBytes = totalBytes_;
  out.totalFiles = totalFiles_;
  out.since = since_;
  // Noon of each day steps safely across daylight-saving changes.
  std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&nowT, &today);
  today.tm_hour = 12;
  today.tm_min = today.tm_sec = 0;
  // Lets mktime work out for each date whether summer time applies, instead of carrying over
  // today's answer.
  today.tm_isdst = -1;
  for (int i = n - 1; i >= 0; i--) {
    std::tm tm = today;
    // May reach zero or below, which mktime normalizes: on 1 March, i = 1 gives day 0, the last
    // day of February.
    tm.tm_mday -= i;
    auto day = dayKey(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    DayStatView v{day, 0, 0};
    if (auto it = days_.find(day); it != days_.end()) {
      v.bytes = it->second.bytes;
      v.files = it->second.files;
    }
    out.days.push_back(std::move(v));
  }
  return out;
}

}  // namespace vtl::manager
