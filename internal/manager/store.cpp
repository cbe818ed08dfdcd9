// The state file: loading at construction, saving (coalesced by the save
// loop), and the settings file written through saveConfigNow.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "internal/base/httptext.hpp"
#include "internal/base/json.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/model/types_json.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::manager {

using namespace std::chrono_literals;
namespace httptext = base::httptext;
using base::Error;
using base::Json;
using plat::moveTempFor;
using plat::readFile;
using plat::readFileWithBackup;
using plat::removeRetry;
using plat::renameRetry;
using plat::writeFileAtomic;
namespace status = model::status;
using model::Active;
using model::Config;
using model::Download;
using model::clampRate;
using model::errUnsaved;
using model::newDownloadTemplate;
using model::randomToken;
using model::saveConfig;

namespace {

constexpr const char* kStateFile = "state.json";
constexpr std::string_view kPartSuffix = ".vtlpart";

// The list of records of a decoded state file, or null when it is not one.
const Json* downloadsOf(const Json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("downloads");
  if (it == j.end()) return nullptr;
  return it->is_array() || it->is_null() ? &*it : nullptr;
}

// Folder and file name of a download from the path of its file, or of its
// part file (name + ".vtlpart").
void placeAt(Download& d, const std::string& path, bool part) {
  std::filesystem::path p(path);
  d.Dir = p.parent_path().string();
  d.FileName = p.filename().string();
  if (part && httptext::endsWith(d.FileName, kPartSuffix)) d.FileName.resize(d.FileName.size() - kPartSuffix.size());
}

}  // namespace

// A move or final rename that a crash cut short: the record was saved with
// MoveFrom/MoveTo before the file was touched. What is on disk tells which
// place is true: the file at MoveTo without one at MoveFrom means the move
// happened; both there and equal means a copy to another volume got its name
// but the source was not removed yet (a finished part file is only renamed,
// so for it both there means another file took the name). An unfinished copy
// is removed. Runs at load, before the record is in the list.
void Manager::settleMove(Download& d) {
  std::string from = std::move(d.MoveFrom), to = std::move(d.MoveTo);
  d.MoveFrom.clear();
  d.MoveTo.clear();
  if (from.empty() || to.empty()) return;
  ::unlink(moveTempFor(to).c_str());
  bool completed = d.Status == status::Completed;
  bool part = !completed && httptext::endsWith(to, kPartSuffix);
  bool finishing = !completed && !part;
  struct stat sf{}, st{};
  bool hasFrom = ::stat(from.c_str(), &sf) == 0;
  bool hasTo = ::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  bool moved = false;
  if (hasTo && !hasFrom) moved = !finishing || d.Size < 0 || st.st_size == d.Size;
  else if (hasTo && hasFrom) moved = !finishing && S_ISREG(sf.st_mode) && sf.st_size == st.st_size;
  if (!moved) {
    if (completed) placeAt(d, from, false);
    if (part) {
      placeAt(d, from, true);
      d.PartPath = from;
    }
    return;
  }
  if (hasFrom) (void)removeRetry(from);
  logf("state: %s was moved to %s before the program ended", from.c_str(), to.c_str());
  placeAt(d, to, part);
  if (part) d.PartPath = to;
  if (!finishing) {
    d.NameLocked = d.DirLocked = true;
    return;
  }
  d.Status = std::string(status::Completed);
  d.Size = st.st_size;
  d.Done = d.Size;
  d.Segments.clear();
  if (!d.PartPath.empty()) ::unlink(d.PartPath.c_str());
  cleanupJobFiles(d);  // the work folder of a stream that was joined
  d.PartPath.clear();
  d.Err.clear();
  d.ErrCode.clear();
  d.RetryAt = d.NotBefore = 0;
  d.Retries = 0;
  d.WasActive = d.QueueSkip = false;
  if (d.Finished == 0) d.Finished = nowMs();
}

// The records of the state file, or none when there is none to be read.
// Damaged files are set aside and the backup read instead.
std::vector<Download> Manager::readStateFile(std::uint64_t& gen) {
  std::vector<Download> recs;
  std::string path = dir_ + "/" + kStateFile;
  auto bytes = readFileWithBackup(path);
  if (!bytes || bytes->empty()) return recs;

  Json j = base::parseJson(*bytes);
  if (downloadsOf(j) == nullptr) {
    // Keep the damaged file for inspection and fall back to the backup.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string aside = dir_ + "/state.corrupt-" + std::to_string(secs.count()) + ".json";
    if (auto e = renameRetry(path, aside)) logf("state: cannot set the damaged state file aside: %s", e.message().c_str());
    else logf("state: the state file was damaged and is kept as %s", aside.c_str());
    auto bak = readFile(path + ".bak");
    if (!bak) return recs;
    j = base::parseJson(*bak);
    if (downloadsOf(j) == nullptr) return recs;
  }
  if (auto g = j.find("journal"); g != j.end() && g->is_number_unsigned()) gen = g->get<std::uint64_t>();
  const Json& list = *downloadsOf(j);
  if (!list.is_array()) return recs;
  for (const auto& rec : list) {
    if (!rec.is_object()) continue;
    Download d = newDownloadTemplate();
    from_json(rec, d);
    recs.push_back(std::move(d));
  }
  return recs;
}

// Runs at construction, before any thread of the manager exists.
void Manager::loadState() {
  std::uint64_t gen = 0;
  std::vector<Download> recs = readStateFile(gen);
  // Acknowledged changes since the state file was written.
  replayJournal(recs, gen);
  journalGen_ = gen;
  prepareJournal();

  // The file work the records need, done outside the lock.
  bool settled = false;
  for (auto& d : recs) {
    if (!d.MoveTo.empty()) {
      settleMove(d);
      settled = true;
    }
    // Written before downloads had stream keys: one now, saved and kept.
    if (d.StreamKey.size() != 32) {
      d.StreamKey = randomToken(16);
      settled = true;
    }
  }
  if (settled || journalSize_ > 0 || journalDamaged_) dirty();

  auto snap = settings();
  const auto steady = steadyNow();
  const std::int64_t wall = nowClockMs();
  std::lock_guard lk(mu_);
  for (auto& d : recs) {
    if (d.ID.empty() || items_.count(d.ID)) continue;
    auto it = std::make_shared<item>();
    d.Headers = unprotectHeaders(d.HeadersEnc);
    if (!d.PassEnc.empty()) {
      auto pass = plat::Unprotect(d.PassEnc);
      if (pass.ok) it->pass = pass.plain;
    }
    if (Active(d.Status)) {
      d.Status = std::string(status::Paused);
      d.WasActive = true;
    }
    if (d.Status.empty()) d.Status = std::string(status::Paused);
    // A record of no known kind (written by another version, or damaged)
    // takes the kind its address gives, as an add would.
    if (!kindNamed(d.Kind)) {
      auto u = net::parseURL(d.URL);
      auto k = u ? kindForAdd(*u, "") : base::Result<const kindEntry*>(base::Error::make(""));
      if (k) {
        d.Kind = std::string((*k)->name);
      } else if (d.Status != status::Completed) {
        d.Status = std::string(status::Error);
        d.Err = "unknown download type";
        d.ErrCode = std::string(model::code::Internal);
      }
    }
    d.Pending = false;
    d.LimitBps = clampRate(d.LimitBps);
    // Timers of an earlier run continue on this run's monotonic clock.
    auto dueAt = [&](std::int64_t wallMs) {
      return steady + std::chrono::milliseconds(std::max<std::int64_t>(0, wallMs - wall));
    };
    if (d.RetryAt > 0) it->retryDue = dueAt(d.RetryAt);
    if (d.NotBefore > 0) it->notBeforeDue = dueAt(d.NotBefore);
    if (!d.Queue.empty() && !queueByID(*snap, d.Queue)) d.Queue = "main";
    it->replace = d.Replace;
    it->d = std::move(d);
    it->limiter.SetRate(it->d.LimitBps);  // the download's own limit holds across restarts
    bumpLocked(*it);
    order_.push_back(it->d.ID);
    items_.emplace(it->d.ID, std::move(it));
  }
  // What was just read is on disk.
  savedRev_ = rev_;
  for (auto& [id, it] : items_) it->saveDirty = false;
  changed_.clear();
  changedAll_ = false;
}

Download Manager::savedRecordLocked(const item& it) const {
  Download d = it.d;
  // Saved as wall times by today's clock: the next start counts from them.
  if (d.RetryAt > 0) d.RetryAt = wallMsAt(it.retryDue, d.RetryAt);
  if (d.NotBefore > 0) d.NotBefore = wallMsAt(it.notBeforeDue, d.NotBefore);
  return d;
}

void Manager::unsaved(const std::vector<std::string>& removed) {
  std::lock_guard lk(mu_);
  removedSinceSave_.insert(removedSinceSave_.begin(), removed.begin(), removed.end());
  changedAll_ = true;  // the next write looks at every download again
}

Error Manager::saveState() {
  std::unique_lock wl(writeMu_);
  std::vector<Download> records;
  std::vector<std::string> removed;
  std::uint64_t rev;
  {
    std::lock_guard lk(mu_);
    rev = rev_;
    records.reserve(order_.size());
    for (const auto& id : order_) {
      item& it = *items_.at(id);
      it.saveDirty = false;
      records.push_back(savedRecordLocked(it));
    }
    changed_.clear();
    changedAll_ = false;
    removed.swap(removedSinceSave_);
  }
  // Encoded outside mu_: the tick and the state endpoint wait on it. The
  // file names the journal's next generation: lines written before it are
  // in it already.
  Json list = Json::array();
  for (const auto& d : records) list.push_back(d);
  std::string bytes =
      base::dumpJson(Json{{"version", 1}, {"journal", journalGen_ + 1}, {"downloads", std::move(list)}});
  Error err;
  {
    std::lock_guard lk(saveMu_);
    stateWrites_++;
    err = writeFileAtomic(dir_ + "/" + kStateFile, bytes, 0600);
  }
  if (err) {
    unsaved(removed);
  } else {
    journalGen_++;
    savedRev_ = rev;
    stateSize_ = static_cast<std::int64_t>(bytes.size());
    resetJournal();
  }
  wl.unlock();
  noteSave(false, err);
  if (!err) runAfterSaved();  // file removals: never under the write lock
  return err;
}

Error Manager::saveConfigNow() {
  Config copy;
  {
    std::lock_guard lk(mu_);
    copy = cfg_;  // saveConfig writes a clone of the settings
  }
  Error err;
  {
    std::lock_guard lk(saveMu_);
    err = saveConfig(dir_, copy);
  }
  noteSave(true, err);
  return err;
}

void Manager::noteSave(bool settingsFile, const Error& err) {
  std::string now = err ? (settingsFile ? "cannot write the configuration: " : "cannot save the download list: ") +
                              err.message()
                        : std::string();
  bool changed, clear;
  {
    std::lock_guard lk(problemMu_);
    std::string& p = settingsFile ? configProblem_ : stateProblem_;
    changed = p != now;
    p = now;
    clear = stateProblem_.empty() && configProblem_.empty();
  }
  if (!changed) return;
  if (err) logf("%s (kept in memory; saved again once it can be)", now.c_str());
  else if (clear) logf("the settings and the download list are saved again");
}

std::string Manager::SaveProblem() const {
  std::lock_guard lk(problemMu_);
  return !configProblem_.empty() ? configProblem_ : stateProblem_;
}

// Writes the state 700 ms after a change, folding every change made in the
// meantime into one write, and at once when an operation waits for it (see
// saveGate), then as a line of the journal. A change during the write causes
// one more.
void Manager::saveLoop() {
  std::uint64_t ticket = 0;
  bool urgent = false;
  while (saves_.next(*ctx_, 700ms, ticket, urgent)) {
    // An operation waits: its change goes into the journal, and the whole
    // list follows once the changes settle (or the journal has grown).
    Error e;
    bool journaled = false, tried = false;
    if (urgent && journalHasRoom()) {
      tried = true;
      e = appendJournal();
      journaled = !e;
      if (e) logf("journal: %s (writing the whole list instead)", e.message().c_str());
    }
    if (!journaled) {
      e = saveState();
      // On a full volume the journal's reserved room may still take it.
      if (e && urgent && !tried && !appendJournal()) {
        e = Error();
        journaled = true;
      }
    }
    if (journaled) saves_.post();
    // Settings that could not be written (a full volume) go with it; their
    // failure is shown apart and does not fail the list's write.
    bool configDue;
    {
      std::lock_guard lk(problemMu_);
      configDue = !configProblem_.empty();
    }
    if (configDue) (void)saveConfigNow();
    saves_.written(ticket, e);
    if (!e) runAfterSaved();
  }
  // From now on a waiting operation writes for itself.
  saves_.close();
}

void Manager::runAfterSaved() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lk(afterMu_);
    todo.swap(afterSaved_);
  }
  for (auto& fn : todo) fn();
}

namespace {
// The innermost SaveGroup of this thread (each knows the one it encloses).
thread_local SaveGroup* tlsGroup = nullptr;
}  // namespace

SaveGroup::SaveGroup(Manager& m) : m_(m), outer_(tlsGroup) { tlsGroup = this; }

SaveGroup::~SaveGroup() { (void)commit(); }

Error SaveGroup::commit() {
  if (committed_) return result_;
  committed_ = true;
  tlsGroup = outer_;
  if (due_) result_ = m_.waitSaved();
  if (!result_) {
    for (auto& fn : after_) fn();
  } else {
    std::lock_guard lk(m_.afterMu_);
    for (auto& fn : after_) m_.afterSaved_.push_back(std::move(fn));
  }
  after_.clear();
  return result_;
}

Error Manager::waitSaved() {
  Error err;
  if (auto written = saves_.waitFor(saves_.request())) {
    err = *written;
  } else {
    err = saveState();  // the loop has ended: write for ourselves
  }
  return err ? errUnsaved(err) : Error();
}

Error Manager::persist(std::function<void()> after) {
  for (SaveGroup* g = tlsGroup; g; g = g->outer_) {
    if (&g->m_ != this) continue;
    g->due_ = true;
    if (after) g->after_.push_back(std::move(after));
    return {};
  }
  Error err = waitSaved();
  if (!after) return err;
  if (!err) {
    after();
  } else {
    // Only once the change is on disk: a crash before must not bring back
    // a record whose file is already gone.
    std::lock_guard lk(afterMu_);
    afterSaved_.push_back(std::move(after));
  }
  return err;
}

}  // namespace vtl::manager
