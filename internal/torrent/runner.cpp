// torrentRunner: the file list, naming and placing, the run of the library's
// torrent, the move into place and seeding.
#include "internal/torrent/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/torrent/names.hpp"
#include "internal/torrent/store.hpp"

namespace vtl::torrent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;
namespace code = model::code;
namespace status = model::status;
using model::Category;
using model::Download;
using model::FileView;
using model::SegView;
using model::Settings;
using model::SwarmView;
using model::TorrentInfo;
using model::diskErr;
using model::diskErrno;
using model::errCanceled;
using model::makeSrcErr;
using engine::runEnd;
using engine::runHost;
using engine::runTimes;

namespace {

// The longest one turn of the waiting loops sleeps, and so about how late a changed setting or
// limit is noticed when the library reports no event.
constexpr auto kTick = 500ms;
// Resume data after this many bytes of checked pieces, or this long after
// the first piece since the last write.
constexpr std::int64_t kResumeBatch = 16 << 20;
constexpr auto kResumeEvery = 10s;
// The record's counts of sent bytes and seeding time, at most this often.
constexpr auto kCountsEvery = 10s;
// The limit given to each closing call on a job: writing its last resume data and removing it.
constexpr auto kLibraryWait = 5s;
// The fixed name the download has inside its work folder. The user's name for it comes in only
// when complete() moves it, so renaming the record meanwhile does not disturb the library's files.
constexpr const char* kContent = "content";

bool isHTTP(const std::string& url) {
  auto u = net::parseURL(url);
  return u && (u->Scheme == "http" || u->Scheme == "https");
}

// Expects skip in ascending order for the binary search. Sizes 10, 6 (filler) and 20 with skip {2}
// give 10.
std::int64_t wantedOf(const metaInfo& m, const std::vector<int>& skip) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < m.files.size(); ++i)
    if (!m.files[i].pad && !std::binary_search(skip.begin(), skip.end(), static_cast<int>(i))) n += m.files[i].size;
  return n;
}

// Flushes every file below dir to the disk before the content counts as
// complete (the rename into place then never shows bytes still in memory).
Error syncTree(const std::string& dir) {
  std::error_code ec;
  auto sync = [](const std::string& p) -> Error {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + p, errno);
    int rc = ::fsync(fd);
    // Kept before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    return rc == 0 ? Error() : Error::fromErrno("flush " + p, e);
  };
  // The content of a one-file torrent is the file itself, not a folder.
  if (!fs::is_directory(dir, ec)) return sync(dir);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec))
      if (Error e = sync(it->path().string())) return e;
  // The top folder is flushed too, since its entries are not part of the files' own data.
  return sync(dir);
}

}  // namespace

// Decides from totals over all runs, not from the current run alone. With a ratio of 1.5, a
// torrent of 100 bytes seeds until 150 are sent; with 30 minutes it seeds until 1,800,000 ms. A
// size of 0 never seeds by ratio, and an unknown setting means no seeding.
bool seedsOn(const model::TorrentCfg& cfg, std::int64_t size, std::int64_t sent, std::int64_t seededMs) {
  if (cfg.Seed == "forever") return true;
  if (cfg.Seed == "time") return seededMs < static_cast<std::int64_t>(cfg.SeedMinutes) * 60000;
  if (cfg.Seed == "ratio") return size > 0 && static_cast<double>(sent) < cfg.SeedRatio * static_cast<double>(size);
  return false;
}

// allRate is applied to each direction separately, so receiving and sending may each reach it.
netConfig netConfigFor(const Settings& s, const net::proxyChoice& proxy, std::int64_t allRate) {
  netConfig c;
  c.port = s.Torrent.Port;
  c.dht = s.Torrent.DHT;
  c.pex = s.Torrent.PEX;
  c.lsd = s.Torrent.LSD;
  c.upnp = s.Torrent.UPnP;
  c.encryption = s.Torrent.Encryption;
  c.proxyURL = proxy.URL;
  c.proxyUser = proxy.User;
  c.proxyPass = proxy.Pass;
  c.downRate = c.upRate = allRate;
  return c;
}

torrentRunner::torrentRunner(std::shared_ptr<runHost> host, runConfig cfg, runTimes times)
    : host_(std::move(host)), cfg_(std::move(cfg)), times_(times) {
  // A context of the run's own below the host's: run() can cancel it at the end without ending the
  // host's.
  ctx_ = base::Context::withCancel(host_->context());
}

int torrentRunner::connCount() {
  std::lock_guard lk(mu_);
  return peers_;
}

// Both numbers come from one locked section, so a change of the wanted files cannot show new bytes
// against an old total.
std::pair<std::int64_t, std::int64_t> torrentRunner::progress() {
  std::lock_guard lk(mu_);
  return {done_bytes_, wanted_};
}

std::vector<SegView> torrentRunner::detail() {
  std::shared_ptr<job> j;
  {
    std::lock_guard lk(mu_);
    // The job is copied under the lock and asked after it is released. The copy keeps the job
    // alive even if run() drops job_ meanwhile, and a slow library call does not hold up the other
    // readers of mu_.
    j = job_;
  }
  return j ? j->pieceMap(256) : std::vector<SegView>{};
}

std::vector<FileView> torrentRunner::files() {
  std::shared_ptr<job> j;
  metaInfo info;
  std::vector<std::string> paths;
  std::vector<int> skip;
  std::string root;
  {
    std::lock_guard lk(mu_);
    // Until execute() has read the file list there is nothing to show.
    if (!haveInfo_) return {};
    j = job_;
    info = info_;
    paths = paths_;
    skip = skip_;
    root = rootName_;
  }
  std::vector<std::int64_t> have = j ? j->fileProgress() : std::vector<std::int64_t>{};
  std::vector<FileView> out;
  for (std::size_t i = 0; i < info.files.size(); ++i) {
    if (info.files[i].pad) continue;
    FileView f;
    f.Index = static_cast<int>(i);
    // safePaths() gives "" for a torrent of one file, whose place is the download's own name.
    f.Path = info.multi ? paths[i] : root;
    f.Size = info.files[i].size;
    // Without a job, or for an index the library did not report, the file counts as 0 bytes.
    f.Done = i < have.size() ? have[i] : 0;
    f.Wanted = !std::binary_search(skip.begin(), skip.end(), f.Index);
    out.push_back(std::move(f));
  }
  return out;
}

SwarmView torrentRunner::swarm() {
  SwarmView v;
  {
    std::lock_guard lk(mu_);
    v.Known = true;
    v.Peers = peers_;
    v.Seeds = seeds_;
    v.UpSpeed = upRate_;
    // What earlier runs sent, as read from the record at the start, plus what this run has sent.
    v.Uploaded = sentBefore_ + sentNow_;
    v.Seeding = seeding_;
  }
  std::shared_ptr<session> ses;
  {
    std::lock_guard lk(mu_);
    ses = ses_;
  }
  if (ses) v.Note = ses->note();
  return v;
}

// Only asks for resume data; loop() collects it with takeResume() on a later turn. The result
// tells whether the sent count changed since the previous call, and asking clears that mark.
bool torrentRunner::journal() {
  std::shared_ptr<job> j;
  {
    std::lock_guard lk(mu_);
    j = job_;
  }
  if (j) j->requestResume();
  return countsDirty_.exchange(false);
}

void torrentRunner::run() {
  // Keeps the runner alive to the last line, even if the host lets go of it inside finished().
  auto self = shared_from_this();
  outcome o = execute();
  std::shared_ptr<job> j;
  {
    std::lock_guard lk(mu_);
    // Already empty after complete(), which closes the job itself; the block below then has
    // nothing to do.
    j = std::move(job_);
    peers_ = seeds_ = 0;
    upRate_ = 0;
  }
  // The library lets go of the files before the run is over: a restart or
  // a removal right after never meets them still open.
  if (j) {
    keepResume(j->resumeNow(kLibraryWait));
    j->remove(kLibraryWait);
  }
  // The last counts reach the record before finished() tells the host that the run is over.
  saveCounts();
  // A stop is no failure: end then keeps its defaults and carries no error to the host.
  bool stopped = ctx_->done() || model::ErrorCode(o.err) == code::Canceled;
  ctx_->cancel();
  runEnd end;
  if (o.success) end = runEnd{true, {}, true, "", o.seed};
  else if (!stopped) end = runEnd{false, o.err, done_bytes_ > 0, "", false};
  host_->finished(this, end);
  done_.signal();
}

// Runs in a fixed order: session and its settings, work folder, file list, naming, then the job
// and loop(). An early return needs no cleanup here, since run() closes whatever job_ holds. A
// record that is already Completed takes the same path to seed from its final place, without a
// work folder.
torrentRunner::outcome torrentRunner::execute() {
  Download rec = host_->record();
  std::shared_ptr<session> ses = cfg_.Session ? cfg_.Session() : nullptr;
  if (!ses) return {makeSrcErr({.Code = code::Internal, .Msg = "the torrent library could not be started", .Fatal = false})};
  {
    std::lock_guard lk(mu_);
    ses_ = ses;
  }
  auto snap = host_->settings();
  // Both branches give a temporary whose life the reference extends, so s is a copy that later
  // changes of the settings do not reach.
  const Settings& s = snap ? *snap : Settings{};
  net::proxyChoice proxy;
  if (cfg_.Proxy) {
    // Peers have no single address to choose a proxy by, so a placeholder host stands for them;
    // names under .invalid are reserved and never resolve. An error here ends the run before the
    // session is configured.
    auto p = cfg_.Proxy("http://peers.invalid/");
    if (!p) return {p.error()};
    proxy = *p;
  }
  ses->configure(netConfigFor(s, proxy, host_->allLimiter().Rate()));
  // Asked after configure() and before a torrent is added, so a refusal ends the run with nothing
  // handed to the session.
  if (Error e = ses->proxyRefusal()) return {e};

  const bool seeding = rec.Status == status::Completed;
  if (!seeding && rec.PartPath.empty()) return {makeSrcErr({.Code = code::Internal, .Msg = "no place to store the download", .Fatal = true})};
  std::string work = seeding ? std::string() : workDir(rec.PartPath);
  // Resume data speaks of files in the work folder: a folder that holds
  // nothing (new, or emptied by a restart) has nothing it could vouch for.
  bool fresh = false;
  if (!seeding) {
    std::error_code ec;
    fresh = !fs::exists(work, ec) || fs::is_empty(work, ec);
    if (Error e = plat::makeDirs(work, 0755)) return {diskErr("cannot create the working folder", e)};
  }

  // May take long for a new magnet link, as it waits for peers to send the list; hence the check
  // for a stop right after it.
  auto file = torrentFile(rec, work);
  if (!file) return {file.error()};
  if (ctx_->done()) return {errCanceled()};
  auto info = readTorrent(*file);
  if (!info) return {info.error()};
  // Meta is set once the list has been applied to the record. Later runs skip this and keep the
  // name and place already chosen.
  if (!rec.BT || !rec.BT->Meta) {
    nameByList(*info);
    rec = host_->record();
    if (!seeding) {
      // The name may have moved the part path: the (empty) work folder follows.
      std::string placed = workDir(rec.PartPath);
      if (placed != work) {
        std::error_code ec;
        // Removes the old folder only if it is empty; a failure is ignored.
        fs::remove(work, ec);
        work = placed;
        if (Error e = plat::makeDirs(work, 0755)) return {diskErr("cannot create the working folder", e)};
      }
    }
  }
  std::vector<std::string> paths = safePaths(*info);
  // A download is laid out under "content" in the work folder, seeding under the final name in the
  // record's folder. The file "a/x" is then "content/a/x" or "<name>/a/x", and a one-file torrent
  // is just that root.
  const std::string root = seeding ? rec.FileName : std::string(kContent);
  addParams p;
  p.meta = *file;
  if (isMagnet(rec.URL)) p.magnet = rec.URL;
  p.savePath = seeding ? rec.Dir : work;
  // One entry per file in the library's order; filler keeps "".
  p.paths.resize(info->files.size());
  for (std::size_t i = 0; i < info->files.size(); ++i)
    if (!info->files[i].pad) p.paths[i] = info->multi ? root + "/" + paths[i] : root;
  p.skip = rec.BT ? rec.BT->Skip : std::vector<int>{};
  if (fresh) dropResume(cfg_.DataDir, rec.ID);
  else p.resume = loadResume(cfg_.DataDir, rec.ID);
  p.paused = rec.Pending;
  p.downLimit = p.upLimit = host_->ownLimiter().Rate();
  {
    // Filled in before the job exists, so files() and progress() already answer while the library
    // is adding the torrent.
    std::lock_guard lk(mu_);
    info_ = *info;
    paths_ = paths;
    haveInfo_ = true;
    rootName_ = rec.FileName;
    skip_ = p.skip;
    wanted_ = wantedOf(*info, p.skip);
    sentBefore_ = rec.BT ? rec.BT->Uploaded : 0;
    seedBefore_ = rec.BT ? rec.BT->SeedMs : 0;
    seeding_ = seeding;
    // A seeding run starts out complete, and noteCounts() leaves this number alone.
    if (seeding) done_bytes_ = wanted_;
  }
  auto added = ses->add(p);
  if (!added) return {added.error()};
  {
    std::lock_guard lk(mu_);
    job_ = *added;
    // Seeding time counts from here, so waiting for the session or the list is not included.
    seedStart_ = std::chrono::steady_clock::now();
  }
  host_->update([&](Download& d) {
    // Only Connecting moves on; a Completed record that seeds keeps its status.
    if (d.Status == status::Connecting) d.Status = std::string(status::Downloading);
    d.Resumable = model::Resumability::yes;
  });
  return loop(*added, seeding);
}

base::Result<std::string> torrentRunner::torrentFile(const Download& rec, const std::string& work) {
  // A stored list comes first, so a restart needs neither the address nor peers to learn the files
  // again.
  auto kept = loadMeta(cfg_.DataDir, rec.ID);
  if (kept && !kept->empty()) return kept;
  // A finished download does not fetch the list anew: without the stored one the run fails for
  // good.
  if (rec.Status == status::Completed)
    return makeSrcErr({.Code = code::Torrent, .Msg = "the torrent's file list is no longer in the data folder", .Fatal = true});
  base::Result<std::string> got = isHTTP(rec.URL) ? fetchFile(rec.URL) : fetchMetadata(rec, work);
  if (!got) return got;
  if (Error e = saveMeta(cfg_.DataDir, rec.ID, *got)) {
    // An error that already carries a code passes unchanged; others are reported as disk errors.
    if (model::srcOf(e)) return e;
    return diskErr("cannot keep the torrent's file list", e);
  }
  return got;
}

base::Result<std::string> torrentRunner::fetchFile(const std::string& url) {
  source::httpSource::config c = cfg_.Http;
  c.URL = url;
  source::httpSource src(std::move(c));
  // The 60 seconds cover opening and reading together, and a stop of the run ends them early.
  base::Ctx limited = base::Context::withTimeout(ctx_, 60s);
  // A stop and the time limit both surface as a failed open or read. Only a stop ends ctx_ itself,
  // which is how the two are told apart.
  auto failed = [&](const Error& e) -> Error { return ctx_->done() ? errCanceled() : model::asSrcErr(e); };
  source::openResult r = src.open(limited, 0, 0);
  if (r.Err || !r.Body) {
    if (r.Body) r.Body->close();
    return failed(r.Err ? r.Err : model::errEndedEarly());
  }
  std::string body;
  char buf[64 << 10];
  for (;;) {
    auto n = r.Body->read(buf, sizeof buf);
    if (!n) {
      r.Body->close();
      return failed(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each block, so a body without end is cut off at most 64 KiB past the limit.
    if (body.size() > kMaxTorrentFile) {
      r.Body->close();
      return makeSrcErr({.Code = code::Torrent,
                        .Msg = "not a valid .torrent file: larger than " + std::to_string(kMaxTorrentFile >> 20) + " MiB", .Fatal = true});
    }
  }
  r.Body->close();
  // Parsed before it is returned, so a web page served at the address is refused here and never
  // stored.
  if (auto m = readTorrent(body); !m) return m.error();
  return body;
}

// Adds the magnet link as a job that only collects the file list, and polls it until the list
// arrives, the time is up or the run is stopped.
base::Result<std::string> torrentRunner::fetchMetadata(const Download& rec, const std::string& work) {
  if (!isMagnet(rec.URL)) return makeSrcErr({.Code = code::URL, .Msg = "the address is neither a magnet link nor an http(s) address", .Fatal = true});
  addParams p;
  p.magnet = rec.URL;
  p.savePath = work;
  p.metadataOnly = true;
  std::shared_ptr<session> ses;
  {
    std::lock_guard lk(mu_);
    ses = ses_;
  }
  auto added = ses->add(p);
  if (!added) return added.error();
  std::shared_ptr<job> j = *added;
  // The setting's wait, unless the owner fixed one.
  auto snap = host_->settings();
  std::chrono::milliseconds wait = times_.Metadata > 0ms ? times_.Metadata
                                   : std::chrono::seconds(snap ? snap->Torrent.MetadataSec : model::TorrentCfg{}.MetadataSec);
  auto until = std::chrono::steady_clock::now() + wait;
  std::string meta;
  while (!ctx_->done() && std::chrono::steady_clock::now() < until) {
    meta = j->metadata();
    if (!meta.empty()) break;
    jobStatus st = j->status();
    {
      std::lock_guard lk(mu_);
      peers_ = st.peers;
      seeds_ = st.seeds;
    }
    // The last sleep is shortened to the time left: with 200 ms to go it waits 200, not 500. The
    // lower bound of 1 ms covers a deadline that passed during this turn.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    j->waitEvent(ctx_, std::clamp(left, 1ms, std::chrono::milliseconds(kTick)));
  }
  // This job goes before execute() adds the same torrent again with its files and places.
  j->remove(kLibraryWait);
  {
    std::lock_guard lk(mu_);
    peers_ = seeds_ = 0;
  }
  // Tested before the empty list, so a stop is not reported as a list that did not arrive.
  if (ctx_->done()) return errCanceled();
  if (meta.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // Not fatal, unlike a bad link: peers that have the list may turn up later. A wait below one
    // second is reported as 1.
    return makeSrcErr({.Code = code::Metadata,
                      .Msg = "the file list of the magnet link did not arrive within " + std::to_string(std::max<long long>(1, secs)) +
                          " seconds (no peer that has it was reached)",
                      .Fatal = false});
  }
  return meta;
}

void torrentRunner::nameByList(const metaInfo& info) {
  host_->update([&](Download& d) {
    if (!d.BT) d.BT = TorrentInfo{};
    d.BT->Meta = true;
    d.BT->Hash = info.hash;
    if (!d.NameLocked) d.FileName = rootName(info);
    // Counts only the files still wanted, so a choice made before the list arrived is respected.
    d.Size = wantedOf(info, d.BT->Skip);
  });
  // The folder and category by the name, as for every other download.
  host_->place();
}

// Each turn waits for the library, applies what the user changed, records the counts, and then
// decides whether the run goes on. The local copies of pause, skip list and rates hold what the
// job was last told, so the library is called only on a difference.
torrentRunner::outcome torrentRunner::loop(const std::shared_ptr<job>& j, bool seeding) {
  auto lastResume = std::chrono::steady_clock::now();
  auto lastCounts = lastResume;
  std::int64_t batch = 0;
  bool paused = host_->record().Pending;
  std::vector<int> skip = host_->record().BT ? host_->record().BT->Skip : std::vector<int>{};
  std::int64_t ownRate = host_->ownLimiter().Rate(), allRate = host_->allLimiter().Rate();
  int pieceLen;
  int files;
  {
    std::lock_guard lk(mu_);
    pieceLen = info_.pieceLen;
    files = static_cast<int>(info_.files.size());
  }
  for (;;) {
    j->waitEvent(ctx_, kTick);
    // Checked before anything else, so a stopped run makes no further changes to the job.
    if (ctx_->done()) return {errCanceled()};
    Download rec = host_->record();
    // What the user changed meanwhile: the dialog's decision, the files
    // wanted, the speed limits.
    if (rec.Pending != paused) {
      paused = rec.Pending;
      j->setPaused(paused);
    }
    std::vector<int> want = rec.BT ? rec.BT->Skip : std::vector<int>{};
    if (want != skip) {
      skip = want;
      j->setSkip(skip, files);
      std::lock_guard lk(mu_);
      skip_ = skip;
      // The total follows the choice of files, so progress is measured against what is wanted now.
      wanted_ = wantedOf(info_, skip);
    }
    if (std::int64_t r = host_->ownLimiter().Rate(); r != ownRate) {
      ownRate = r;
      j->setLimits(r, r);
    }
    // The overall limit belongs to the session, not to this job, so the whole session
    // configuration is built again with the new rate.
    if (std::int64_t r = host_->allLimiter().Rate(); r != allRate) {
      allRate = r;
      auto snap = host_->settings();
      net::proxyChoice proxy;
      if (cfg_.Proxy)
        if (auto p = cfg_.Proxy("http://peers.invalid/")) proxy = *p;
      std::shared_ptr<session> ses;
      {
        std::lock_guard lk(mu_);
        ses = ses_;
      }
      if (snap) ses->configure(netConfigFor(*snap, proxy, r));
    }

    jobStatus st = j->status();
    // Before the error check, so the counts run() saves after a failure include this last state.
    noteCounts(st);
    if (!st.error.empty()) {
      // A full disk is tested first to get its own code; only the last case, neither disk nor
      // file, is not fatal.
      if (st.diskFull) return {makeSrcErr({.Code = code::NoSpace, .Msg = "not enough free disk space (" + st.error + ")", .Fatal = true})};
      if (st.fileError) return {makeSrcErr({.Code = code::Disk, .Msg = "cannot write the torrent's files: " + st.error, .Fatal = true})};
      return {makeSrcErr({.Code = code::Internal, .Msg = "the torrent stopped: " + st.error, .Fatal = false})};
    }
    // Resume data after a batch of checked pieces, and what came of an
    // earlier request.
    batch += static_cast<std::int64_t>(j->takeFinishedPieces()) * pieceLen;
    auto now = std::chrono::steady_clock::now();
    if (batch >= kResumeBatch || (batch > 0 && now - lastResume >= kResumeEvery)) {
      j->requestResume();
      batch = 0;
      lastResume = now;
    }
    // Brings in the answer to an earlier request, from here or from journal(); an empty one is
    // ignored.
    keepResume(j->takeResume());
    if (now - lastCounts >= kCountsEvery) {
      saveCounts();
      lastCounts = now;
    }

    if (seeding) {
      auto snap = host_->settings();
      std::int64_t size, sent, seeded;
      {
        std::lock_guard lk(mu_);
        size = wanted_;
        sent = sentBefore_ + sentNow_;
        seeded = seedBefore_ + std::chrono::duration_cast<std::chrono::milliseconds>(now - seedStart_).count();
      }
      // Ends seeding without an error once the goal is met. The settings are read on each turn, so
      // a changed goal takes effect during the run.
      if (!snap || !seedsOn(snap->Torrent, size, sent, seeded)) return {};
      continue;
    }
    // While the user's decision is pending, finished files stay in the work folder; the move
    // happens on a turn after the pause is lifted.
    if (st.finished && !paused) return complete(j);
  }
}

torrentRunner::outcome torrentRunner::complete(const std::shared_ptr<job>& j) {
  // The library must have let go of the files before they are flushed and moved, so the job is
  // closed here rather than in run().
  keepResume(j->resumeNow(kLibraryWait));
  j->remove(kLibraryWait);
  {
    std::lock_guard lk(mu_);
    job_.reset();
  }
  Download rec = host_->record();
  std::string work = workDir(rec.PartPath);
  std::string content = plat::joinPath(work, kContent);
  std::error_code ec;
  if (!fs::exists(content, ec)) {
    // Every wanted file was empty, or none was wanted: nothing to place.
    if (Error e = plat::makeDirs(content, 0755)) return {diskErr("cannot create the working folder", e)};
  }
  // Flushed before the rename, so an error leaves the content in the work folder and the record
  // not yet marked as full size.
  if (Error e = syncTree(content)) return {diskErr("cannot flush the torrent's files", e)};
  std::int64_t size;
  {
    std::lock_guard lk(mu_);
    size = wanted_;
    done_bytes_ = wanted_;
  }
  std::string target;
  host_->claimName(rec.FileName, [&](Download& d, const std::string& name) {
    // The name handed in may differ from the one asked for, so the target is built from it and not
    // from rec.FileName.
    d.FileName = name;
    d.Size = d.Done = size;
    target = plat::joinPath(d.Dir, name);
  });
  // Does not overwrite: if something took the target meanwhile, the run fails and the content
  // stays in the work folder, as the cleanup comes only after this.
  if (Error e = plat::renameNoReplaceRetry(content, target)) return {diskErr("cannot move the finished files into place", e)};
  // The library's leftovers (the pieces of unwanted files it shares with
  // wanted ones) go with the work folder.
  fs::remove_all(work, ec);
  (void)plat::removeRetry(rec.PartPath);
  auto snap = host_->settings();
  std::int64_t sent;
  {
    std::lock_guard lk(mu_);
    sent = sentBefore_ + sentNow_;
  }
  // Bytes sent while downloading count towards a ratio, but seeding time starts at 0 here.
  bool seed = snap && seedsOn(snap->Torrent, size, sent, 0);
  return {{}, true, seed};
}

// A failed write is only logged; the torrent itself goes on.
void torrentRunner::keepResume(const std::string& data) {
  if (data.empty()) return;
  Download rec = host_->record();
  if (Error e = saveResume(cfg_.DataDir, rec.ID, data)) host_->logf("torrent resume data of %s: %s", rec.ID.c_str(), e.message().c_str());
}

void torrentRunner::noteCounts(const jobStatus& st) {
  std::lock_guard lk(mu_);
  // While the library still checks the files its count is not final, so the earlier number stays.
  if (st.hasMeta && !st.checking) {
    if (!seeding_) done_bytes_ = st.wantedDone;
  }
  // journal() reads and clears this mark.
  if (st.sentNow != sentNow_) countsDirty_ = true;
  sentNow_ = st.sentNow;
  upRate_ = st.upRate;
  peers_ = st.peers;
  seeds_ = st.seeds;
}

// Writes totals, not increments, so saving twice counts nothing twice: 100 from before and 40 now
// give 140 each time. The lock is released before the host is called.
void torrentRunner::saveCounts() {
  std::int64_t sent, seeded = -1;
  {
    std::lock_guard lk(mu_);
    sent = sentBefore_ + sentNow_;
    if (seeding_)
      seeded = seedBefore_ +
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seedStart_).count();
  }
  host_->updateIfCurrent([&](Download& d) {
    if (!d.BT) d.BT = TorrentInfo{};
    d.BT->Uploaded = sent;
    // -1 means this run does not seed, and the time stored by earlier runs stays.
    if (seeded >= 0) d.BT->SeedMs = seeded;
  });
}

}  // namespace vtl::torrent
