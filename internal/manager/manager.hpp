// Manager: the one object that owns every download, the settings and the
// queue states of a data folder.
//
// Threads that enter it: API handlers, the save loop, the tick loop, one
// thread per runner, the resume-at-start thread, event delivery threads and
// the shell's quit action.
//
// Locking rules (keep them when adding operations):
//  - `mu_` guards every field below except `snap_`, `saves_`, `wg_` and the
//    sub-objects with locks of their own, and every Download/item field except
//    `opMu`. It is held only for in-memory work: never across file or network
//    work, a runner's stop, or a wait for a run.
//  - An item's `opMu` is taken before `mu_`, never after it.
//  - A runner's own lock is never held while taking `mu_` (a runner's journal
//    takes `mu_` only after releasing its own), and runners are asked for
//    progress, connections or details only with `mu_` released.
//  - `saveMu_` is taken only after `mu_` has been released. `writeMu_` is
//    held across a whole write of the state or the journal, with no other
//    lock held when it is taken; `mu_` (for the snapshot) and `saveMu_` nest
//    inside it.
//  - `snap_` is replaced whole under `mu_` and read without `mu_`: a reader
//    only copies the pointer (under the leaf lock `snapMu_`, held for nothing
//    else) and treats the settings it points to as unchangeable.
//  - Listeners are called on threads of their own, without any lock held.
//  - An operation the API acknowledges (add, confirm, remove, pause, start,
//    restart, update and move, queue and stop-all changes) returns only once
//    the state file holds its change (`persist`, with no lock but the item's
//    opMu held), so a crash right after the answer loses nothing. Runs and
//    progress notes only ask for a write within the save loop's delay.
// Operations whose name ends in "Locked" expect `mu_` to be held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"
#include "internal/engine/run.hpp"
#include "internal/manager/savegate.hpp"
#include "internal/manager/stats.hpp"
#include "internal/model/config.hpp"
#include "internal/model/probe.hpp"
#include "internal/model/types.hpp"
#include "internal/net/limiter.hpp"

namespace vtl::net {
class netState;
class connBudget;
}  // namespace vtl::net
namespace vtl::tools {
class toolBox;
}  // namespace vtl::tools
namespace vtl::hls {
struct probeEnv;
}  // namespace vtl::hls
namespace vtl::torrent {
class session;
}  // namespace vtl::torrent

namespace vtl::manager {

using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
using SteadyClockFunc = std::function<std::chrono::steady_clock::time_point()>;
using LogFunc = std::function<void(const std::string&)>;

// Construction options; zero values mean the default.
struct Options {
  std::string DataDir;       // default: plat::DataDir()
  std::string RootCAs;       // PEM bundle of trusted roots; empty: the system's
  bool ProxyLoopback = false;
  std::chrono::milliseconds RetryBase{0};       // default 500 ms
  std::chrono::milliseconds ConnectTimeout{0};  // default 45 s
  std::chrono::milliseconds IdleTimeout{0};     // default: setting idleTimeoutSec
  std::chrono::milliseconds ToolSilence{0};     // yt-dlp printing nothing; default 3 x idleTimeoutSec
  std::chrono::milliseconds MetadataWait{0};    // a magnet link's file list; 0: the setting's
  std::chrono::milliseconds JournalEvery{0};    // default 4 s
  bool NoAutoResume = false;
  bool ManageAutostart = false;
  // Connections all downloads may hold at once; 0: by the open-file limit
  // (see connBudget::defaultSlots).
  int MaxConnections = 0;
  // The wall clock: times that are saved or shown (retry moments, finish
  // times) and the weekly schedules, which follow it on purpose.
  ClockFunc Clock;
  // The monotonic clock of every timer inside the process (automatic
  // retries, queue back-offs, dialog time-outs), so setting the wall clock
  // back or forward neither delays nor hurries them. Tests inject both.
  SteadyClockFunc Steady;
  LogFunc Logf;  // default: discard
};


struct Event {
  std::string Type;  // "added", "completed", "failed", "queueDone"
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Queue;  // "queueDone": the queue; "completed": its running queue, if any
  std::string Action;
  std::string Error;
};
// The event as the API sends it (all keys but "type" omitted when empty).
std::string eventToJson(const Event& e);

extern const base::Error ErrNotFound;  // "download not found"
extern const base::Error ErrShuttingDown;  // "the program is shutting down"
extern const base::Error ErrNotPending;    // DiscardPending of a confirmed download
// A settings change naming a program that others could change (see
// plat::TrustedProgram); the error's message says which and why.
extern const base::Error ErrUnsafeProgram;
// A settings change with a manual proxy whose address cannot be read.
extern const base::Error ErrBadProxy;

// Why a run is being stopped. Set only while a runner is attached; taken
// and cleared when the run ends, and decides what the download becomes.
enum class StopIntent {
  none,      // not stopped on purpose
  pause,     // the user paused it
  queue,     // its queue, or every download, was stopped
  internal,  // the manager stops it to change it and starts it again
  shutdown,  // the program is closing
};

// One download in memory. Owned by the manager's map through shared_ptr so
// operations can hold it while the map changes.
struct item {
  model::Download d;
  std::shared_ptr<engine::runner> run;
  std::mutex opMu;  // serialises operations on this download; before mu_
  std::uint64_t rev = 0;
  std::string pass;
  net::Limiter limiter;  // this download's own limit (LimitBps; 0 unlimited)
  net::SpeedMeter meter;  // speed samples of the current run
  std::int64_t speed = 0;
  int conns = 0;
  model::SwarmView swarm;  // a torrent run's peers, as the last tick saw them
  std::int64_t lastDone = 0;
  StopIntent stopIntent = StopIntent::none;
  std::chrono::steady_clock::time_point runStart{};
  bool replace = false;
  std::chrono::steady_clock::time_point dlgSeen{};
  bool dlgEver = false;
  std::chrono::steady_clock::time_point pendSince{};
  // When the automatic retry (RetryAt) and the queue's back-off (NotBefore)
  // are due on the monotonic clock; the saved fields hold the wall time.
  std::chrono::steady_clock::time_point retryDue{}, notBeforeDue{};
  // What the manager's name index last saw of this download (under mu_):
  // the folder and name it was filed under, its key, and whether it was
  // completed then (completed downloads hold no name).
  std::string dirSeen, nameSeen, dirKey, nameKey;
  bool doneSeen = false, indexed = false;
  // The addresses the address index last filed it under.
  std::string urlSeen, finalSeen;
  bool urlIndexed = false;
  bool nameDirty = false;  // changed (bumpLocked) since the indexes last looked
  bool saveDirty = false;  // changed since the last write of the list or the journal
  // Rung when a run wrote bytes of the file: readers of the stream address
  // wait on it. Shared, so a reader may outlive the item's removal.
  std::shared_ptr<base::Bell> written = std::make_shared<base::Bell>();
};
using itemPtr = std::shared_ptr<item>;

// What the disk says about candidate names in one folder, read outside the
// manager's lock (Manager::probeNames) for uniqueNameLocked, which looks at
// the disk itself only for names without an answer here.
struct diskNames {
  std::string folder;
  struct seen {
    bool exists = false;  // anything at the name
    bool part = false;    // a part file beside it
  };
  std::unordered_map<std::string, seen> names;
};

struct Tombstone {
  std::string id;
  std::uint64_t rev = 0;
};

struct queueState {
  bool running = false;
  // A download completed while the queue ran, since its last start: only
  // then may its done action ("exit", "shutdown"...) run at the end.
  bool finished = false;
};

// A queue as the interface sees it.
struct QueueState {
  std::string ID;
  bool Running = false;
  int Total = 0;    // members not completed (pending ones not counted)
  int Waiting = 0;  // members "queued"
  int Active = 0;   // members with a runner
};

// A change of an existing download; every field optional.
struct Patch {
  std::optional<std::string> URL, Desc, Queue, User, Pass, Referer, Checksum, Dir, FileName;
  std::optional<std::int64_t> LimitBps;
  std::optional<int> MaxConns;
  std::optional<bool> OpenDone;
  std::optional<bool> Sequential;
  std::optional<std::vector<int>> Skip;  // a torrent's files not wanted
};

// What the interface, a batch or the extension asks to add.
struct AddRequest {
  std::string URL, Dir, FileName, Category, Queue, Desc, Referer, UserAgent, Cookie;
  model::HeaderMap Headers;
  std::string User, Pass;
  int MaxConns = 0;
  std::string Checksum;
  bool Start = false, Pending = false;
  std::string Kind, Title, PageURL;
  std::string Variant, AudioURL, Label;  // HLS choice
  std::string Format;                    // yt-dlp choice (Label shared)
  bool AudioOnly = false;
  std::int64_t SizeHint = 0;
  std::string MimeHint;
  bool OpenDone = false;
  // Front to back; unset: the setting for video and sound files decides.
  std::optional<bool> Sequential;
  std::string TorrentFile;  // an uploaded .torrent (its URL is its magnet link)
};

// The user's final choices in the add dialog.
struct ConfirmRequest {
  std::string Dir, FileName, Category, Queue, Desc;
  bool Later = false;
  std::string Variant, AudioURL, Label;
  std::optional<std::vector<int>> Skip;  // a torrent's files not wanted
};

// One download as the interface sees it: a copy of the record plus what is
// computed from the running state.
struct View {
  model::Download d;
  std::string Path;
  int MaxConns = 0;
  int Conns = 0;
  std::int64_t Speed = 0;
  std::int64_t Eta = 0;
  std::int64_t RetryAt = 0;
  bool HasPass = false;
  bool Exists = false;
  std::uint64_t Rev = 0;
  model::SwarmView Swarm;  // a torrent's peers and what it sent
};

struct Snapshot {
  std::uint64_t Rev = 0;
  bool Full = false;
  std::vector<View> Items;
  std::vector<std::string> Removed;
  std::int64_t Speed = 0;
  int Active = 0;
  std::vector<QueueState> Queues;
  std::uint64_t SettingsRev = 0;
  bool LimitOn = false;
  std::int64_t LimitKB = 0;
  std::string SaveError;  // Manager::SaveProblem
};

struct Detail {
  View v;
  std::vector<model::SegView> Segs;
  std::vector<model::FileView> Files;  // a download made of many (a torrent)
};

// What a reader of a download's local stream address reads (StreamOf): a
// copy taken under the manager's lock; the run is asked without it.
struct StreamSource {
  std::string ID, Key, Kind, Status, FileName, ContentType;
  std::string Path;       // the final file once completed, else the part file
  // A stream of pieces (not yet whole): its job folder, which the address
  // serves as a playlist.
  bool Playlist = false;
  std::string JobDir;
  std::int64_t Size = -1;  // the final size, -1 while unknown
  bool Completed = false;
  std::vector<model::Segment> Segments;  // written ranges as the record has them
  std::shared_ptr<engine::runner> Run;   // the current run, if any
  std::shared_ptr<base::Bell> Written;   // rung as the run writes
  // Bytes that can be read at off without a gap now.
  std::int64_t readableFrom(std::int64_t off) const;
};

struct StatsView {
  Stats::Totals totals;
  std::map<std::string, int> byCategory, byStatus;
  std::int64_t listBytes = 0;
  int listCount = 0;
};

// JSON forms for the API (keys and omission rules of the interface).
std::string viewToJson(const View& v);
std::string snapshotToJson(const Snapshot& s);
std::string detailToJson(const Detail& d);
std::string statsViewToJson(const StatsView& s);

// "HH:MM" on t's local calendar day; none when the text is not a valid time.
std::optional<std::chrono::system_clock::time_point> hhmmToday(std::chrono::system_clock::time_point t,
                                                               std::string_view text);
// The time of day given by text was passed between prev (exclusive) and now.
bool crossed(std::chrono::system_clock::time_point prev, std::chrono::system_clock::time_point now,
             std::string_view text);

// The record's error fields from err: a srcError's message and code, else
// the error's text with the code "internal".
void setErrorFields(model::Download& d, const base::Error& err);

class Manager;

// Groups the state writes of many operations on this thread into one: while
// a SaveGroup lives, the manager's operations skip their own wait for the
// state file, and its end waits once for a write that holds them all (then
// runs the file removals they put off until their change was written). For
// batches and bulk actions: 2,000 adds cost one write, not 2,000.
class SaveGroup {
 public:
  explicit SaveGroup(Manager& m);
  ~SaveGroup();  // commits when commit was not called
  SaveGroup(const SaveGroup&) = delete;
  SaveGroup& operator=(const SaveGroup&) = delete;
  // Ends the group: waits for the write that holds its changes and returns
  // its error ("unsaved": nothing of the group may be acknowledged). The
  // removals it put off run after that write, or after the first later one
  // that succeeds. Once only; later calls give the same answer.
  base::Error commit();

 private:
  friend class Manager;
  Manager& m_;
  SaveGroup* outer_;
  bool due_ = false;
  bool committed_ = false;
  base::Error result_;
  std::vector<std::function<void()>> after_;
};

// Held through shared_ptr: runs and event threads keep it alive, so a run
// abandoned at close never touches freed memory.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static base::Result<std::shared_ptr<Manager>> NewManager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The orderly end: stops runs (at most 15 s), saves everything. Safe twice.
  void Close();
  // Journals every run and writes state, settings and statistics now.
  void Flush();
  void Listen(std::function<void(const Event&)> fn);
  const std::string& DataDir() const { return dir_; }

  // Settings: an unchangeable copy, read without locks.
  std::shared_ptr<const model::Settings> settings() const {
    std::lock_guard lk(snapMu_);
    return snap_;
  }
  std::uint64_t SettingsRev() const;
  base::Error SetSettings(const model::Settings& incoming);
  base::Error SetCategoryDir(const std::string& categoryID, const std::string& folder);
  base::Error SetSpeedLimit(bool on, int kib);
  std::string UIToken() const;
  // The token of origin for this proof (see ExtToken): the one it has when
  // the proof is the same, else a new one in place of any old entry.
  std::string ExtTokenFor(const std::string& origin, const model::ExtToken& proof);
  // The origin of a token whose proof holds (secretTag: the current secret's).
  std::string ExtTokenOrigin(const std::string& token, std::string_view secretTag) const;
  // The token the user allowed for origin and the key with this hash, or "".
  std::string ExtTokenByKey(const std::string& origin, const std::string& keyHash) const;
  bool ExtPaired(const std::string& origin) const;
  base::Error ExtRevoke(const std::string& origin);
  std::vector<model::ExtToken> ExtList() const;

  // Copies of records, for callers outside the manager.
  base::Result<model::Download> Get(const std::string& id) const;
  std::vector<model::Download> List() const;
  std::uint64_t Rev() const;

  // --- for the manager's own parts and the runners ---
  void emit(const Event& e);
  itemPtr get(const std::string& id) const;
  // Applies change to the record under the lock, bumps its revision and asks
  // for a save.
  void update(const itemPtr& it, const std::function<void(model::Download&)>& change);
  model::Download copyOf(const itemPtr& it) const;
  // Asks for a state write within the save loop's delay.
  void dirty() { saves_.post(); }
  // Returns once the state file holds every change made so far (a write
  // shared with whoever else waits), then runs after; inside a SaveGroup both
  // wait for the group's end (and {} is returned). When the write fails the
  // change stays in memory, the save loop tries again, after waits for the
  // first write that succeeds, and the error ("unsaved") is returned: the
  // change must not be acknowledged. Call with no manager lock held.
  base::Error persist(std::function<void()> after = {});
  // State file writes so far (diagnostics and tests).
  std::uint64_t StateWrites() const { return stateWrites_.load(); }
  // Why the list or the settings cannot be written now ("" when they are):
  // shown by the interface; the save loop tries again until they are.
  std::string SaveProblem() const;
  std::chrono::system_clock::time_point now() const;
  std::int64_t nowClockMs() const;  // now() in Unix milliseconds
  std::chrono::steady_clock::time_point steadyNow() const;
  // The wall time (Unix ms) at which the monotonic moment due falls by the
  // clocks now; saved when due has passed already.
  std::int64_t wallMsAt(std::chrono::steady_clock::time_point due, std::int64_t saved) const;
  static std::int64_t nowMs();
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  const Options& options() const { return opts_; }
  base::Ctx context() const { return ctx_; }
  net::Limiter& globalLimiter() { return limiter_; }
  const std::shared_ptr<net::netState>& net() const { return net_; }
  const std::shared_ptr<net::connBudget>& budget() const { return budget_; }
  Stats& stats() { return stats_; }
  // The helper tools: where they are, their installation and versions.
  const std::shared_ptr<tools::toolBox>& toolbox() const { return tools_; }
  // The torrent library's session, started on first use (its listen port
  // opens then); null once closed or when it cannot start.
  std::shared_ptr<torrent::session> torrents();

  // Extra headers in their stored form; fails rather than store them in the clear.
  // --- run lifecycle (manager_run.cpp) ---
  // Starts a run for the reason "user", "queue", "retry" or "resume"; expects
  // the item's opMu to be held. A start the reason does not allow does nothing.
  base::Error startItem(const itemPtr& it, std::string_view reason);
  // Called once by every runner at the end of its run (from its own thread).
  // seed: the completed download goes on as a seeding run (runEnd::seed).
  void finishRun(const itemPtr& it, engine::runner* r, bool success, const base::Error& err, bool progressed,
                 const std::string& restartKind, bool seed = false);
  // A runner's status note ("downloading", "finishing").
  void setStatus(const itemPtr& it, std::string_view st);
  // A runner that is still retrying shows the error (a srcError) on the record.
  void noteRetry(const itemPtr& it, const base::Error& err);
  // Every connection of runner r waits to try again: as noteRetry, and a
  // download "downloading" shows "connecting" (the interface's "retrying")
  // until noteFlowing. Ignored once r is not the item's runner.
  void noteWaiting(const itemPtr& it, const engine::runner* r, const base::Error& err);
  // Bytes come again after noteWaiting: "downloading", the error cleared.
  void noteFlowing(const itemPtr& it, const engine::runner* r);

  // --- what a run asks of its download (run_host.cpp) ---
  // update, only while r is the download's current run.
  bool updateIfRun(const itemPtr& it, const engine::runner* r, const std::function<void(model::Download&)>& change);
  // Folder by category, a free name and the part path for the record's
  // name, the disk asked only with the lock released.
  void placeItem(const itemPtr& it);
  // A free name in the record's folder from wanted, applied with change.
  std::string claimNameFor(const itemPtr& it, const std::string& wanted,
                           const std::function<void(model::Download&, const std::string&)>& change);
  bool replacing(const itemPtr& it) const;
  void setReplacing(const itemPtr& it, bool on);

  // --- placement (manager_place.cpp); "Locked" ones expect mu_ held, e.g.
  // from inside an `update` change ---
  // Category and folder by file name unless locked, unique name, part path,
  // the disk known through `disk` (probeNames); false, with nothing changed,
  // when disk does not answer for a name the search needs.
  bool placeLocked(item& it, const diskNames& disk);
  // A name free in folder among the other downloads and by disk; none when
  // disk says nothing of a candidate the search needs. Never looks at the
  // disk itself.
  std::optional<std::string> uniqueNameLocked(const std::string& folder, const std::string& name,
                                              const std::string& id, const diskNames& disk);
  // Takes the lock briefly for the first `ahead` names that no other
  // download in folder uses, then looks at the disk for them without it.
  diskNames probeNames(const std::string& folder, const std::string& name, const std::string& id,
                       std::size_t ahead = 3);
  // A free name from name in the folder folderOf gives the record (read
  // under the lock), the disk asked only with the lock released; apply(d,
  // name) runs under the lock with it. Returns the name.
  std::string nameFor(const itemPtr& it, const std::function<std::string(const model::Download&)>& folderOf,
                      const std::string& name, const std::function<void(model::Download&, const std::string&)>& apply);
  // The folder placeLocked would give d (settings from snap; no lock needed).
  static std::string placeDirOf(const model::Settings& snap, const model::Download& d);
  // A folder as typed, made absolute against the default folder; "" stays "".
  std::string absDir(std::string_view text) const;
  // Creates the folder and proves a file can be made in it ("folder" error).
  static base::Error usableDir(const std::string& folder);
  base::Error CheckDir(std::string_view text) const;

  // --- adding (manager_add.cpp) ---
  base::Result<View> Add(const AddRequest& req);
  base::Error Confirm(const std::string& id, const ConfirmRequest& req);
  void TouchPending(const std::string& id);
  void tickPending();

  // --- probing (manager_probe.cpp) ---
  // What can be downloaded at the address: checks it and asks the probe of
  // its kind ("hls", "video"). The caller bounds ctx in time. Errors: "the
  // address is not valid", "unknown kind", or a transfer error.
  base::Result<model::ProbeResult> Probe(const base::Ctx& ctx, const model::ProbeRequest& req);
  // What a probe needs, as things are now.
  hls::probeEnv probeEnvNow();

  // --- views (views.cpp) ---
  Snapshot TakeSnapshot(std::uint64_t since) const;
  base::Result<Detail> DetailOf(const std::string& id) const;
  base::Result<View> ViewOf(const std::string& id) const;
  // The download's file as its local stream address serves it (stream.cpp).
  base::Result<StreamSource> StreamOf(const std::string& id) const;
  std::vector<std::string> FindByURL(const std::string& url);
  StatsView StatsSnapshot(int days) const;
  // Everything but Exists, which checkExists fills in after mu_ is released.
  View viewLocked(const item& it) const;
  static void checkExists(View& v);

  // --- queues and schedules (manager_queue.cpp) ---
  base::Error StartQueue(const std::string& id);
  base::Error StopQueue(const std::string& id);
  base::Error ReorderQueue(const std::string& id, const std::vector<std::string>& ids);
  void tickQueues();
  // A queue tick on a thread of its own, unless one is already due to start:
  // a burst of adds then costs one walk over the list, not one each.
  void tickQueuesSoon();
  std::atomic<bool> queueTickSoon_{false};
  // A running download known to be too small to be split runs beside its
  // queue's limit: it holds one connection, which the shared budget limits.
  static bool besideLimitLocked(const item& it);
  void tickSchedules();
  std::vector<QueueState> queueStatesLocked() const;
  // One past the highest queue position of any download.
  std::int64_t nextQPosLocked();
  // The download's queue ("" is none) is running.
  bool queueRunningLocked(const std::string& id) const;

  // --- operations on downloads (manager_ops.cpp) ---
  base::Error Remove(const std::string& id, bool deleteFile);
  // Removes a download only while it still waits for its add dialog's
  // decision (ErrNotPending otherwise): a dialog that is closed late, or
  // reopened on an old route, never deletes a download the user kept. Its
  // part file goes; a file it completed meanwhile only with deleteFile.
  base::Error DiscardPending(const std::string& id, bool deleteFile);
  base::Error Pause(const std::string& id);
  base::Error Start(const std::string& id);
  base::Error Restart(const std::string& id);
  base::Error Update(const std::string& id, const Patch& p);
  base::Error StopAll();
  // How many were removed; saveErr (optional) gets the error of saving that.
  int RemoveCompleted(bool deleteFiles, base::Error* saveErr = nullptr);
  bool stopAndWait(const itemPtr& it, StopIntent intent);
  static void cleanupJobFiles(const model::Download& d);
  base::Error relocate(const itemPtr& it, const std::string& folder, const std::string& name);

  static base::Result<std::string> protectHeaders(const model::HeaderMap& headers);
  static std::shared_ptr<const model::HeaderMap> unprotectHeaders(const std::string& enc);

  // The whole list into the state file; the journal starts again empty.
  base::Error saveState();
  base::Error saveConfigNow();
  // Records the outcome of writing the state (what false) or the settings
  // (what true), logging only when it changes.
  void noteSave(bool settingsFile, const base::Error& err);

 private:
  friend class SaveGroup;
  explicit Manager(Options opts);
  void loadState();
  std::vector<model::Download> readStateFile(std::uint64_t& gen);
  // Applies the journal's lines of generation gen to the records of the
  // state file (store_journal.cpp).
  void replayJournal(std::vector<model::Download>& recs, std::uint64_t gen);
  // Appends the downloads changed or removed since the last write to the
  // journal and makes it durable: what an acknowledged change costs, a few
  // records instead of the whole list.
  base::Error appendJournal();
  // After a failed write of either kind: the removals it took are still to
  // be written, and so is every download.
  void unsaved(const std::vector<std::string>& removed);
  // The record as it is saved: its timers as wall times by today's clock.
  model::Download savedRecordLocked(const item& it) const;
  // False once the journal has grown to the size of the list: the next write
  // should be a whole one.
  bool journalHasRoom();
  // Empties the journal after a whole write, keeping its reserved room (under
  // writeMu_); a damaged one is set aside instead and a new one begun.
  void resetJournal();
  // Opens (creating) the journal and reserves its room, under writeMu_.
  base::Error openJournalLocked();
  // Reserves room for need more bytes and the usual room ahead, as far as
  // the volume allows (under writeMu_).
  void reserveJournalLocked(std::int64_t need);
  // At load: the journal exists with its room reserved before anything fills
  // the volume.
  void prepareJournal();
  // Runs what waited for a successful write (file removals of changes whose
  // first write failed).
  void runAfterSaved();
  void settleMove(model::Download& d);
  void saveLoop();
  // Waits for a state write that holds every change made so far; its error.
  base::Error waitSaved();
  void publishSettingsLocked();
  void applyLimitLocked();
  void bumpLocked(item& it);
  base::Result<std::shared_ptr<engine::runner>> newRunnerLocked(const itemPtr& it);
 public:
  // The times the options shorten for runs (tests).
  engine::runTimes runTimesOf() const;
 private:
  void tickLoop();
  void resumeAtStart();
  // True when some download runs.
  bool tickProgress();
  void journalAll();
  void tickRetries();
  // Hands freed memory back to the system once the last run of a burst ended
  // (running: what tickProgress saw).
  void tickIdle(bool running);
  // Runs fn on a thread of its own (base::runThread) counted in eventsWg_
  // (waited for briefly at close).
  void spawn(std::function<void()> fn);
  base::Error removeItem(const std::string& id, bool deleteFile, bool onlyPending);
  // The record a new download starts from (address, kind, login, headers,
  // name, folder, category, queue); pass receives the password to keep.
  base::Result<model::Download> recordForAdd(const AddRequest& req, std::string& pass);
  // Places the new download under a free name and puts it in the list.
  base::Error insertNew(const itemPtr& it, bool startNow);
  // Takes back an Add whose record could not be saved: stops its run and
  // drops it with its new files.
  void forgetUnsaved(const itemPtr& it);

  Options opts_;
  std::string dir_;

  mutable std::mutex mu_;
  model::Config cfg_;
  std::unordered_map<std::string, itemPtr> items_;
  std::vector<std::string> order_;
  // The paths that downloads not completed use, by key (cleaned, lower
  // case): brought up to date by one pass of string comparisons before each
  // unique-name search. Entries of removed or changed downloads are dropped
  // when met (nameUsedLocked checks each against the live item).
  struct nameEntry {
    std::string id;
    const item* it;
  };
  std::unordered_map<std::string, std::vector<nameEntry>> names_;
  std::size_t nameEntries_ = 0;
  // The downloads by address and final address, kept the same way (entries
  // checked against the live item when met).
  std::unordered_map<std::string, std::vector<nameEntry>> urls_;
  std::size_t urlEntries_ = 0;
  // Downloads changed since the indexes last looked (every change of a
  // record goes through bumpLocked); namesAll_: look at every one.
  std::vector<nameEntry> namesDirty_;
  bool namesAll_ = true;
  // Downloads changed since the last write of either kind (bumpLocked), for
  // the journal; changedAll_: look at every one instead.
  std::vector<nameEntry> changed_;
  bool changedAll_ = false;
  // The highest queue position handed out or seen (-1: not looked yet).
  std::int64_t qposTop_ = -1;
  // Brings the name and address indexes up to date.
  void refreshIndexesLocked();
  bool nameUsedLocked(const std::string& key, const std::string& id);
  // Where the last search for a free form of a name left off: by the key of
  // folder and name, the first number that was not used by another download
  // in the list then. Names only get used between two searches unless one
  // is given up (a download removed, renamed, moved or completed), and then
  // every hint goes, so a search can start at its hint.
  std::unordered_map<std::string, int> nameHints_;
  // The number a search of name in folder (key baseKey) by download me may
  // start from: 1 unless a hint applies. A hint does not apply to a download
  // that itself uses a numbered form of the name there (its own name is free
  // to it).
  int nameSearchFromLocked(const std::string& baseKey, const std::string& dirKey, const std::string& name,
                           const item* me) const;
  // Revisions start above any that an earlier run of the program can have
  // handed out (see NewManager), so a page that stayed open across a restart
  // is told to reload the whole list.
  std::uint64_t rev_ = 0;
  std::uint64_t revStart_ = 0;
  std::vector<Tombstone> tombs_;
  std::unordered_map<std::string, queueState> qstate_;
  std::vector<std::function<void(const Event&)>> listeners_;
  bool closed_ = false;
  std::optional<std::chrono::system_clock::time_point> lastSched_;
  std::uint64_t setRev_ = 0;
  // The totals of the last snapshot and the revisions they were taken at: a
  // client that is up to date then gets them without a walk over the list
  // (every change of a download or a queue moves rev_).
  struct snapTotals {
    bool valid = false;
    std::uint64_t rev = 0, setRev = 0;
    int active = 0;
    std::int64_t speed = 0;
    std::vector<QueueState> queues;
  };
  mutable snapTotals snapTotals_;

  // A leaf lock for the pointer copy only. (libstdc++'s atomic shared_ptr
  // hides its lock from ThreadSanitizer, so a plain mutex is used instead.)
  mutable std::mutex snapMu_;
  std::shared_ptr<const model::Settings> snap_;

  net::Limiter limiter_;  // the global speed limit; has its own lock
  Stats stats_;      // has its own lock, never held with mu_
  std::shared_ptr<net::netState> net_;
  std::shared_ptr<tools::toolBox> tools_;  // set once at the start
  std::shared_ptr<net::connBudget> budget_;  // shared: a run left behind at close still gives back its slots
  // Leaf lock of the two below (never held with another).
  std::mutex torrentsMu_;
  std::shared_ptr<torrent::session> torrents_;
  bool torrentsClosed_ = false;
  // Idle ticks since the last run ended, -1 before any ran (tick thread only).
  int idleTicks_ = -1;

  std::mutex saveMu_;
  saveGate saves_;
  // Held across a whole write of the state file or of the journal, from the
  // snapshot (taken under mu_ inside it) to the end of the write, so writes
  // reach the disk in the order of their snapshots. Taken with no other lock
  // held; saveMu_ nests inside it.
  std::mutex writeMu_;
  // Under writeMu_: the journal ("state.journal") holds lines of generation
  // journalGen_, the generation the state file names; a whole write starts
  // the next generation, so lines left from before it are never applied.
  int journalFd_ = -1;
  std::uint64_t journalGen_ = 0;
  std::int64_t journalSize_ = 0, stateSize_ = 0;
  std::int64_t journalRoom_ = 0;  // reserved up to here (at least journalSize_)
  bool journalDamaged_ = false;   // a damaged line was met at load: set aside at the next whole write
  std::uint64_t savedRev_ = 0;  // changes up to this revision are on disk
  // Under mu_: downloads removed since the last write of either kind.
  std::vector<std::string> removedSinceSave_;
  // Leaf lock of the list below: what waits for the next successful write.
  std::mutex afterMu_;
  std::vector<std::function<void()>> afterSaved_;
  // Leaf lock of the two below: may be taken with mu_ held, never the other way.
  mutable std::mutex problemMu_;
  std::string stateProblem_, configProblem_;
  std::atomic<std::uint64_t> stateWrites_{0};
  base::Ctx ctx_;
  base::WaitGroup wg_;
  base::WaitGroup eventsWg_;  // listener threads still delivering
  std::vector<std::thread> threads_;  // the loops; joined by Close
};

}  // namespace vtl::manager
