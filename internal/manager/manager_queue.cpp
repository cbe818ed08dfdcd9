// Queues: a few downloads at a time in queue order, started and stopped by
// the user or by a weekly schedule, with an event when a queue is done.
#include <algorithm>
#include <ctime>

#include "internal/manager/manager.hpp"

namespace vtl::manager {

using namespace std::chrono_literals;
using base::Error;
namespace kind = model::kind;
namespace status = model::status;
using model::validHHMM;

namespace {

// Smaller than this a download comes over one connection (the runner never
// splits it): a list of small files would otherwise be held to a few round
// trips at a time.
constexpr std::int64_t kBesideLimit = 2 << 20;

}  // namespace

bool Manager::besideLimitLocked(const item& it) {
  const auto& d = it.d;
  return it.run && d.Status == status::Downloading && d.Size > 0 && d.Size < kBesideLimit &&
         (d.Kind == kind::HTTP || d.Kind == kind::FTP);
}

std::optional<std::chrono::system_clock::time_point> hhmmToday(std::chrono::system_clock::time_point t,
                                                               std::string_view text) {
  if (!validHHMM(text)) return std::nullopt;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = (text[0] - '0') * 10 + (text[1] - '0');
  tm.tm_min = (text[3] - '0') * 10 + (text[4] - '0');
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool crossed(std::chrono::system_clock::time_point prev, std::chrono::system_clock::time_point now,
             std::string_view text) {
  auto t = hhmmToday(now, text);
  return t && prev < *t && now >= *t;
}

std::vector<QueueState> Manager::queueStatesLocked() const {
  std::vector<QueueState> out;
  auto snap = settings();
  for (const auto& q : snap->Queues) {
    QueueState s;
    s.ID = q.ID;
    auto st = qstate_.find(q.ID);
    s.Running = st != qstate_.end() && st->second.running;
    out.push_back(s);
  }
  for (const auto& id : order_) {
    const item& it = *items_.at(id);
    if (it.d.Pending) continue;
    for (auto& s : out) {
      if (s.ID != it.d.Queue) continue;
      if (it.d.Status != status::Completed) s.Total++;
      if (it.d.Status == status::Queued) s.Waiting++;
      if (it.run && it.d.Status != status::Completed) s.Active++;  // seeding takes no place
    }
  }
  return out;
}

void Manager::tickQueuesSoon() {
  if (queueTickSoon_.exchange(true)) return;
  spawn([this] {
    queueTickSoon_ = false;  // changes from here on ask for another tick
    tickQueues();
  });
}

// One past the highest position ever seen: positions only order a queue's
// members, so that serves as well as one past the highest now, without a
// walk over the whole list at every add.
std::int64_t Manager::nextQPosLocked() {
  if (qposTop_ < 0) {
    qposTop_ = 0;
    for (const auto& [id, it] : items_) qposTop_ = std::max(qposTop_, it->d.QPos);
  }
  return ++qposTop_;
}

bool Manager::queueRunningLocked(const std::string& id) const {
  if (id.empty()) return false;
  auto st = qstate_.find(id);
  return st != qstate_.end() && st->second.running;
}

void Manager::tickQueues() {
  auto t = steadyNow();
  std::vector<itemPtr> chosen;
  std::vector<Event> done;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto snap = settings();
    for (const auto& q : snap->Queues) {
      auto st = qstate_.find(q.ID);
      if (st == qstate_.end() || !st->second.running) continue;
      int active = 0, running = 0;
      std::vector<itemPtr> candidates;
      for (const auto& id : order_) {
        const auto& it = items_.at(id);
        if (it->d.Queue != q.ID || it->d.Pending) continue;
        if (it->run) {
          if (it->d.Status != status::Completed) {  // seeding takes no place
            running++;
            if (!besideLimitLocked(*it)) active++;
          }
        } else if (it->d.Status == status::Queued) {
          candidates.push_back(it);
        }
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const itemPtr& a, const itemPtr& b) { return a->d.QPos < b->d.QPos; });
      bool any = !candidates.empty();
      for (const auto& c : candidates) {
        if (active >= q.MaxActive) break;
        if (c->d.NotBefore > 0 && c->notBeforeDue > t) continue;
        chosen.push_back(c);
        active++;
      }
      if (running == 0 && !any) {
        st->second.running = false;
        rev_++;
        // Started with nothing to do, or everything it ran failed: the end
        // is reported, but the action stays for a queue that got work done.
        std::string action = st->second.finished ? q.OnDone : std::string();
        done.push_back(Event{"queueDone", "", q.Name, "", q.ID, action, ""});
      }
    }
  }
  for (auto& it : chosen) {
    std::lock_guard op(it->opMu);
    if (auto e = startItem(it, "queue")) logf("queue start %s: %s", it->d.ID.c_str(), e.message().c_str());
  }
  for (auto& e : done) emit(e);
}

Error Manager::StartQueue(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto snap = settings();
    if (!queueByID(*snap, id)) return Error::make("unknown queue");
    queueState& st = qstate_[id];
    if (!st.running) st.finished = false;
    st.running = true;
    for (const auto& oid : order_) {
      item& it = *items_.at(oid);
      if (it.d.Queue != id || it.d.Pending || it.d.Status == status::Completed || it.run) continue;
      it.d.Status = std::string(status::Queued);
      it.d.QueueSkip = false;
      it.d.NotBefore = it.d.RetryAt = 0;
      it.d.Retries = 0;
      bumpLocked(it);
    }
    rev_++;
  }
  tickQueues();
  return persist();
}

Error Manager::StopQueue(const std::string& id) {
  std::vector<itemPtr> running;
  {
    std::lock_guard lk(mu_);
    if (auto st = qstate_.find(id); st != qstate_.end()) st->second.running = false;
    for (const auto& oid : order_)
      if (auto& it = items_.at(oid); it->d.Queue == id && it->run) running.push_back(it);
    rev_++;
  }
  for (auto& it : running) {
    std::lock_guard op(it->opMu);
    stopAndWait(it, StopIntent::queue);
  }
  return persist();
}

Error Manager::ReorderQueue(const std::string& id, const std::vector<std::string>& ids) {
  {
    std::lock_guard lk(mu_);
    std::int64_t pos = 0;
    std::vector<std::string> placed;
    auto setPos = [&](item& it) {
      ++pos;
      if (it.d.QPos != pos) {
        it.d.QPos = pos;
        bumpLocked(it);
      }
    };
    for (const auto& want : ids) {
      auto f = items_.find(want);
      if (f == items_.end() || f->second->d.Queue != id) continue;
      if (std::find(placed.begin(), placed.end(), want) != placed.end()) continue;
      placed.push_back(want);
      setPos(*f->second);
    }
    std::vector<itemPtr> rest;
    for (const auto& oid : order_) {
      const auto& it = items_.at(oid);
      if (it->d.Queue == id && std::find(placed.begin(), placed.end(), oid) == placed.end()) rest.push_back(it);
    }
    std::stable_sort(rest.begin(), rest.end(), [](const itemPtr& a, const itemPtr& b) { return a->d.QPos < b->d.QPos; });
    for (auto& it : rest) setPos(*it);
    if (qposTop_ >= 0) qposTop_ = std::max(qposTop_, pos);
  }
  return persist();
}

void Manager::tickSchedules() {
  std::vector<std::string> toStart, toStop;
  {
    std::lock_guard lk(mu_);
    // Read under the lock: ticks from different threads then record their
    // times in order, and a late one never moves lastSched_ back.
    auto t = now();
    auto prev = lastSched_;
    lastSched_ = t;
    if (!prev || t < *prev || t - *prev > 600s) return;
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    for (const auto& q : settings()->Queues) {
      const auto& s = q.Schedule;
      if (!s.Enabled) continue;
      bool today = s.Days.empty() || std::find(s.Days.begin(), s.Days.end(), tm.tm_wday) != s.Days.end();
      if (today && crossed(*prev, t, s.Start)) toStart.push_back(q.ID);
      if (s.StopOn && crossed(*prev, t, s.Stop)) toStop.push_back(q.ID);
    }
  }
  for (auto& id : toStop) StopQueue(id);
  for (auto& id : toStart) StartQueue(id);
}

}  // namespace vtl::manager
