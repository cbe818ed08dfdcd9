// Starting a run: which statuses a reason may start, and the runner its
// kind makes.
#include <system_error>

#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"

namespace vtl::manager {

using base::Error;
namespace code = model::code;
namespace status = model::status;
using model::Download;
using model::makeSrcErr;
using engine::runTimes;
using engine::runner;

runTimes Manager::runTimesOf() const {
  return runTimes{opts_.RetryBase, opts_.ConnectTimeout, opts_.IdleTimeout, opts_.ToolSilence, opts_.MetadataWait};
}

base::Result<std::shared_ptr<runner>> Manager::newRunnerLocked(const itemPtr& it) {
  const kindEntry* k = kindNamed(it->d.Kind);
  if (!k || !k->newRunner) return Error::make("unknown download type");
  return k->newRunner(*this, it);
}

Error Manager::startItem(const itemPtr& it, std::string_view reason) {
  std::shared_ptr<runner> r;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrShuttingDown;
    auto f = items_.find(it->d.ID);
    if (f == items_.end() || f->second != it) return ErrNotFound;
    if (it->run) return {};
    Download& d = it->d;
    // A completed download runs again only to share what it fetched (a
    // torrent that seeds): its record stays as it is, "completed".
    const bool seeding = d.Status == status::Completed;
    if (reason == "user") {
      if (d.Status == status::Completed) return Error::make("this download is already complete");
    } else if (reason == "queue") {
      if (d.Status != status::Queued) return {};
    } else if (reason == "retry") {
      if (d.Status != status::Error || d.RetryAt == 0) return {};
    } else if (reason == "resume") {
      if (!d.WasActive || (d.Status != status::Paused && !seeding)) return {};
    } else if (reason == "seed") {
      if (!seeding) return {};
    }
    auto made = newRunnerLocked(it);
    if (!made) {
      // A completed download keeps its status: only its sharing failed.
      if (!seeding) {
        d.Status = std::string(status::Error);
        setErrorFields(d, made.error());
        d.RetryAt = 0;
        bumpLocked(*it);
      }
      // Outside the lock below.
    } else {
      r = *made;
      it->run = r;
      it->stopIntent = StopIntent::none;
      it->meter.Reset();
      it->speed = 0;
      it->conns = 0;
      it->swarm = {};
      it->lastDone = d.Done;
    }
    if (made && seeding) {
      d.WasActive = false;
      bumpLocked(*it);
    } else if (made) {
      d.Status = std::string(status::Connecting);
      d.Err.clear();
      d.ErrCode.clear();
      d.LastTry = nowMs();
      d.RetryAt = d.NotBefore = 0;
      d.WasActive = false;
      if (reason == "user") {
        d.Retries = 0;
        d.QueueSkip = false;
      }
      it->runStart = std::chrono::steady_clock::now();
      bumpLocked(*it);
    }
    if (!made) {
      Error e = made.error();
      dirty();
      return e;
    }
  }
  // The run owns a reference to itself and to the manager for as long as it
  // works, so a run left behind at close never touches freed memory.
  try {
    r->launch(r);
  } catch (const std::system_error& e) {
    // No thread to be had: a passing shortage, retried like a failed run.
    finishRun(
        it, r.get(), false,
        makeSrcErr({.Code = code::Internal, .Msg = std::string("cannot start the download: ") + e.what()}),
        false, "");
    r->doneChan().signal();
  }
  dirty();
  return {};
}

}  // namespace vtl::manager
