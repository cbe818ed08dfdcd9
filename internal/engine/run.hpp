// A run of one download and what it asks of the download's owner.
//
// `runner` is one run (segmented, HLS, yt-dlp...). `runHost` is its owner as
// the run sees it: one host per run, bound to the run's download. The
// manager implements it; runner tests use a small fake. A run never sees the
// manager itself, so no runner can take the manager's lock by accident or
// ask the disk under it.
//
// Threads: every host method may be called from any thread of the run, with
// none of the run's own locks held. None of them waits on the network;
// `persist` waits for the disk, `claimName` may look at the disk (never
// under the owner's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/sync.hpp"
#include "internal/model/config.hpp"
#include "internal/model/types.hpp"
#include "internal/net/limiter.hpp"

namespace vtl::engine {

class runner;

// How a run ended, as it hands it to its owner.
struct runEnd {
  bool success = false;
  base::Error err;          // the failure (none for success or a stop)
  bool progressed = false;  // bytes were kept that a later run need not fetch again
  // A run that found another kind of download behind the address (an HTTP
  // address that serves an HLS playlist): the kind to run it as.
  std::string restartKind;
  // A complete download whose kind goes on sharing what it fetched (a
  // torrent that seeds): the owner starts a seeding run of it once the
  // completion is recorded.
  bool seed = false;
};

// Times a run would otherwise take from the settings or its own defaults;
// zero keeps those (tests shorten them).
struct runTimes {
  std::chrono::milliseconds RetryBase{0};  // base of the back-off
  std::chrono::milliseconds Connect{0};    // time for a request to be answered
  std::chrono::milliseconds Idle{0};       // no-data time-out of a connection
  // How long a helper tool may print nothing before it counts as hung.
  std::chrono::milliseconds ToolSilence{0};
  // How long a magnet link may take to bring its file list.
  std::chrono::milliseconds Metadata{0};
};

class runHost {
 public:
  virtual ~runHost() = default;

  // The context every wait of the run descends from (the owner's life).
  virtual base::Ctx context() const = 0;
  // The settings as they are now: an unchangeable copy.
  virtual std::shared_ptr<const model::Settings> settings() const = 0;
  // The download's record as it is now (a copy).
  virtual model::Download record() const = 0;
  // Applies change to the record under the owner's lock and asks for a save.
  virtual void update(const std::function<void(model::Download&)>& change) = 0;
  // The same, only while this run is still the download's current one;
  // false (nothing applied) once another run or none has taken over.
  virtual bool updateIfCurrent(const std::function<void(model::Download&)>& change) = 0;
  // Returns once the record's changes so far are on disk.
  virtual void persist() = 0;
  // The run's phase on the record: "downloading", "finishing".
  virtual void setStatus(std::string_view status) = 0;
  // A failure the run will try again after, shown on the record meanwhile.
  virtual void noteRetry(const base::Error& err) = 0;
  // While this run is current: every connection waits to try again after
  // err (the record shows it, connecting), and bytes flow again.
  virtual void noteWaiting(const base::Error& err) = 0;
  virtual void noteFlowing() = 0;
  // Once the record holds the file name the server gave: the folder by its
  // category (unless the user chose one), a name free there and the part
  // path.
  virtual void place() = 0;
  // A name free in the record's folder (among the other downloads and the
  // files there), starting from wanted; change(record, name) is applied
  // together with it, under the owner's lock. Returns the name.
  virtual std::string claimName(const std::string& wanted,
                                const std::function<void(model::Download&, const std::string&)>& change) = 0;
  // Whether the run replaces the file a finished download left (a restart
  // of a finished download), and a way to drop that once the file it would
  // replace is no longer the one it makes.
  virtual bool replacing() const = 0;
  virtual void setReplacing(bool on) = 0;
  // The download's own speed limit and the one all downloads share.
  virtual net::Limiter& ownLimiter() = 0;
  virtual net::Limiter& allLimiter() = 0;
  // The path of a helper tool ("ffmpeg", "yt-dlp"), "" when there is none.
  virtual std::string toolPath(std::string_view name) const = 0;
  // Bytes of the download's file were written (readers of the file while it
  // comes go on). Called often: must be cheap and never wait.
  virtual void wrote() = 0;
  // A line for the program's log.
  virtual void log(const std::string& line) = 0;
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The run's end: called once, last, from the run's own thread.
  virtual void finished(runner* r, const runEnd& end) = 0;
};

// One run of one download. The owner creates it with its lock held, runs
// `run` on a thread of its own, polls `progress` and `connCount` every 500 ms,
// calls `journal` on its cadence, and ends it with `stop` followed by a wait
// on `doneChan`.
class runner {
 public:
  virtual ~runner() = default;
  virtual int connCount() = 0;
  virtual std::vector<model::SegView> detail() = 0;
  // The files of a download made of many (a torrent), and its peers; none
  // for the other kinds.
  virtual std::vector<model::FileView> files() { return {}; }
  virtual model::SwarmView swarm() { return {}; }
  // Signalled once `run` has handed its outcome to the host.
  virtual base::DoneSignal& doneChan() = 0;
  // Writes the run's progress into the record (flushing the part file first);
  // true when the record changed and should be saved.
  virtual bool journal() = 0;
  // Bytes done and the expected total (-1 while unknown).
  virtual std::pair<std::int64_t, std::int64_t> progress() = 0;
  // The whole run on the calling thread; ends by calling the host's
  // finished and then signalling doneChan.
  virtual void run() = 0;
  // Starts `run` on a thread of its own; self is this runner. A runner may
  // first wait for its turn (the segmented runner waits for a connection
  // slot). Throws std::system_error when no thread can be made.
  virtual void launch(std::shared_ptr<runner> self) {
    (void)base::runThread([self] { self->run(); });
  }
  // Asks the run to end (cancels its context); returns at once.
  virtual void stop() = 0;

  // --- reading the file while it comes (the local stream address) ---
  // Bytes of the part file written from off on without a gap, as far as
  // this run knows; -1 for a run that keeps no part file of byte ranges.
  virtual std::int64_t writtenFrom(std::int64_t off) {
    (void)off;
    return -1;
  }
  // A reader waits for the bytes at off: a connection goes there soon.
  virtual void want(std::int64_t off) { (void)off; }
  // Fetches front to back from now on (or no longer).
  virtual void setSequential(bool on) { (void)on; }
};

}  // namespace vtl::engine
