// The manager's side of a run: status notes from runners, the end of a run
// (completed, failed with or without a retry, paused, restarted as another
// kind), and the tick loop that polls progress, retries and journals.
#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include "internal/engine/segrun.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/filename.hpp"
#include "internal/plat/files.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::manager {

using namespace std::chrono_literals;
using base::Error;
namespace code = model::code;
namespace kind = model::kind;
namespace status = model::status;
using model::Download;
using model::srcError;
using model::srcOf;
using engine::releaseSegBuffers;
using engine::runner;

void Manager::spawn(std::function<void()> fn) {
  eventsWg_.add(1);
  try {
    (void)base::runThread([self = shared_from_this(), fn] {
      fn();
      self->eventsWg_.done();
    });
  } catch (const std::system_error&) {
    // No thread to be had: deliver here rather than lose it.
    fn();
    eventsWg_.done();
  }
}

void Manager::setStatus(const itemPtr& it, std::string_view st) {
  bool beside;
  {
    std::lock_guard lk(mu_);
    if (it->d.Status == st) return;
    it->d.Status = std::string(st);
    bumpLocked(*it);
    beside = besideLimitLocked(*it);
  }
  dirty();
  // Its place in the queue's limit is free for the next member.
  if (beside) tickQueuesSoon();
}

void setErrorFields(Download& d, const Error& err) {
  const srcError* se = srcOf(err);
  d.Err = se ? se->Msg : err.message();
  d.ErrCode = se ? se->Code : std::string(code::Internal);
}

void Manager::noteRetry(const itemPtr& it, const Error& err) {
  std::lock_guard lk(mu_);
  setErrorFields(it->d, err);
  bumpLocked(*it);
}

void Manager::noteWaiting(const itemPtr& it, const runner* r, const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (it->run.get() != r) return;
    setErrorFields(it->d, err);
    if (it->d.Status == status::Downloading) it->d.Status = std::string(status::Connecting);
    bumpLocked(*it);
  }
  dirty();
}

void Manager::noteFlowing(const itemPtr& it, const runner* r) {
  {
    std::lock_guard lk(mu_);
    if (it->run.get() != r) return;
    if (it->d.Status == status::Connecting) it->d.Status = std::string(status::Downloading);
    it->d.Err.clear();
    it->d.ErrCode.clear();
    bumpLocked(*it);
  }
  dirty();
}

void Manager::finishRun(const itemPtr& it, runner* r, bool success, const Error& err, bool progressed,
                        const std::string& restartKind, bool seed) {
  std::optional<Event> due;
  bool restart = false, completedFile = false, replace = false, seedAfter = false;
  std::string dropPart;
  std::int64_t tail = 0;
  // Asked before mu_ is taken: the runner's lock is never held with it.
  const std::int64_t finalDone = r->progress().first;
  {
    std::lock_guard lk(mu_);
    if (!it->run || it->run.get() != r) return;  // a stale end
    // Bytes since the last progress tick; a short run may never meet a tick.
    if (std::int64_t done = finalDone; done > it->lastDone) {
      tail = done - it->lastDone;
      it->lastDone = done;
    }
    it->run.reset();
    Download& d = it->d;
    if (it->runStart != std::chrono::steady_clock::time_point{}) {
      d.ActiveMs += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          it->runStart)
                        .count();
      it->runStart = {};
    }
    StopIntent intent = std::exchange(it->stopIntent, StopIntent::none);
    it->speed = 0;
    it->conns = 0;
    bool queueRunning = queueRunningLocked(d.Queue);
    auto snap = settings();
    std::int64_t nowMsClock = nowClockMs();

    if (d.Status == status::Completed && !success) {
      // A seeding run ended (its setting was met, it was stopped or it
      // failed): the download stays complete, and one the program's close
      // stopped seeds again at the next start.
      d.WasActive = intent == StopIntent::shutdown;
      if (err) logf("seeding %s ended: %s", d.ID.c_str(), err.message().c_str());
    } else if (!restartKind.empty()) {
      // The run found another kind behind the address: the download becomes
      // one of that kind, its part file (of the probe) is given up and it is
      // placed anew, the disk being asked once the lock is released.
      if (const kindEntry* k = kindNamed(restartKind)) {
        const kindEntry* was = kindNamed(d.Kind);
        if (was && was->storage != k->storage) dropPart = d.PartPath;
        d.Kind = std::string(k->name);
        k->setUp(d, *snap, nullptr);
        replace = true;
      }
      if (intent != StopIntent::none || closed_) {
        d.Status = std::string(status::Paused);
        d.WasActive = intent == StopIntent::shutdown;
      } else {
        restart = true;
      }
    } else if (success) {
      d.Status = std::string(status::Completed);
      d.Finished = nowMs();
      d.Err.clear();
      d.ErrCode.clear();
      d.Segments.clear();
      d.PartPath.clear();
      d.MoveFrom.clear();
      d.MoveTo.clear();
      if (d.Size == -1) d.Size = d.Done;
      else d.Done = d.Size;
      d.RetryAt = d.Retries = 0;
      d.NotBefore = 0;
      d.WasActive = d.QueueSkip = false;
      it->replace = d.Replace = false;
      if (d.ActiveMs > 0) d.AvgSpeed = d.Size * 1000 / d.ActiveMs;
      completedFile = true;
      seedAfter = seed && intent == StopIntent::none && !closed_;
      if (queueRunning && !d.Pending) qstate_[d.Queue].finished = true;
      // The queue is named while it still runs: it may stop before anyone
      // reacts to the event, because of this very completion.
      if (!d.Pending)
        due = Event{"completed", d.ID, d.FileName, d.Dir + "/" + d.FileName, queueRunning ? d.Queue : "", "", ""};
    } else if (err) {
      setErrorFields(d, err);
      if (progressed) d.Retries = 0;
      const srcError* se = srcOf(err);
      bool fatal = se ? se->Fatal : false;
      bool retry = !fatal && snap->AutoRetry && intent == StopIntent::none &&
                   d.Retries < engine::retry::kDownloadRetries && !closed_;
      if (retry) {
        d.Retries++;
        auto delay = engine::retry::downloadDelay(d.Retries);
        std::int64_t at = nowMsClock + delay.count();
        auto due = steadyNow() + delay;
        if (queueRunning) {
          d.Status = std::string(status::Queued);
          d.NotBefore = at;
          it->notBeforeDue = due;
        } else {
          d.Status = std::string(status::Error);
          d.RetryAt = at;
          it->retryDue = due;
        }
      } else {
        d.Status = std::string(status::Error);
        d.RetryAt = 0;
        if (intent == StopIntent::shutdown) d.WasActive = true;
        due = Event{"failed", d.ID, d.FileName, "", "", "", d.Err};
      }
    } else {
      d.Status = std::string(status::Paused);
      if ((intent == StopIntent::none || intent == StopIntent::pause) && queueRunning) d.QueueSkip = true;
      if (intent == StopIntent::shutdown) d.WasActive = true;
    }
    bumpLocked(*it);
  }
  it->written->ring();  // readers of its file look again: it is complete, or no more comes
  if (tail > 0) stats_.addBytes(now(), tail);
  if (completedFile) stats_.addFile(now());
  if (!dropPart.empty()) (void)plat::removeRetry(dropPart);
  if (replace) placeItem(it);
  if (restart) {
    std::string k = restartKind;
    if (auto e = startItem(it, "user")) logf("restart as %s: %s", k.c_str(), e.message().c_str());
    return;
  }
  dirty();
  if (due) emit(*due);
  tickQueuesSoon();
  // Sharing what it fetched begins once the completion is recorded, as an
  // operation of its own (after any other that holds the download).
  if (seedAfter)
    spawn([this, it] {
      std::lock_guard op(it->opMu);
      if (auto e = startItem(it, "seed")) logf("seed %s: %s", it->d.ID.c_str(), e.message().c_str());
    });
}

void Manager::tickLoop() {
  std::int64_t n = 0;
  std::int64_t journalEvery = std::max<std::int64_t>(1, opts_.JournalEvery / 500ms);
  while (ctx_->sleepFor(500ms)) {
    n++;
    bool running = tickProgress();
    if (n % 2 == 0) {
      tickQueues();
      tickRetries();
      tickPending();
      tickSchedules();
      tickIdle(running);
    }
    if (n % journalEvery == 0) journalAll();
    if (n % 20 == 0) net_->closeExpiredIdle();
    if (n % 120 == 0) {
      if (auto e = stats_.save(dir_)) logf("save statistics: %s", e.message().c_str());
    }
  }
}

// Once no download runs any more after some did, the read buffers kept for
// later and the heap the runs' threads freed go back to the system: a burst
// of a thousand downloads must not leave the program holding its peak.
void Manager::tickIdle(bool running) {
  if (running) {
    idleTicks_ = 0;
    return;
  }
  if (idleTicks_ < 0 || idleTicks_ > 5) return;  // never busy, or done
  // Once at the first idle tick and once a few seconds on, when the work
  // that trails the runs (events, the interface's reads) is over too.
  if (idleTicks_ == 0 || idleTicks_ == 5) {
    releaseSegBuffers();
    plat::ReleaseFreeMemory();
  }
  idleTicks_++;
}

bool Manager::tickProgress() {
  // Runners are asked outside mu_: their own lock is never taken with it.
  struct sample {
    itemPtr it;
    std::shared_ptr<runner> run;
    std::int64_t done = 0, total = -1;
    int conns = 0;
    model::SwarmView swarm;
  };
  std::vector<sample> samples;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_)
      if (const auto& it = items_.at(id); it->run) samples.push_back({it, it->run});
  }
  if (samples.empty()) return false;
  for (auto& s : samples) {
    std::tie(s.done, s.total) = s.run->progress();
    s.conns = s.run->connCount();
    s.swarm = s.run->swarm();
  }
  std::int64_t period = 0;
  auto t = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    for (const auto& s : samples) {
      item& it = *s.it;
      if (it.run != s.run) continue;  // ended meanwhile; finishRun counted its bytes
      bool changed = false;
      if (s.done != it.d.Done) {
        if (s.done - it.lastDone > 0) period += s.done - it.lastDone;
        it.lastDone = s.done;
        it.d.Done = s.done;
        changed = true;
      }
      if (s.total >= 0 && s.total != it.d.Size) {
        it.d.Size = s.total;
        changed = true;
      }
      it.meter.Add(t, s.done);
      std::int64_t speed = it.meter.Rate(3s);
      if (speed != it.speed || s.conns != it.conns) changed = true;
      it.speed = speed;
      it.conns = s.conns;
      if (s.swarm.Known && (s.swarm.Peers != it.swarm.Peers || s.swarm.Seeds != it.swarm.Seeds ||
                            s.swarm.UpSpeed != it.swarm.UpSpeed || s.swarm.Uploaded != it.swarm.Uploaded ||
                            s.swarm.Seeding != it.swarm.Seeding || s.swarm.Note != it.swarm.Note))
        changed = true;
      it.swarm = std::move(s.swarm);
      if (changed) bumpLocked(it);
    }
  }
  if (period > 0) stats_.addBytes(now(), period);
  return true;
}

void Manager::journalAll() {
  std::vector<std::shared_ptr<runner>> running;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_)
      if (auto& it = items_.at(id); it->run) running.push_back(it->run);
  }
  bool changed = false;
  for (auto& r : running) changed |= r->journal();
  if (changed)
    if (saveState()) dirty();  // logged once by noteSave; the save loop tries again
}

// Due by the monotonic clock: a wall clock set back or forward moves neither.
void Manager::tickRetries() {
  auto t = steadyNow();
  std::vector<itemPtr> due;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_) {
      auto& it = items_.at(id);
      if (!it->run && it->d.Status == status::Error && it->d.RetryAt > 0 && it->retryDue <= t) due.push_back(it);
    }
  }
  for (auto& it : due) {
    std::lock_guard op(it->opMu);
    if (auto e = startItem(it, "retry")) logf("retry %s: %s", it->d.ID.c_str(), e.message().c_str());
  }
}

}  // namespace vtl::manager
