// segRunner: planning, resuming, journaling and finishing a run.
#include "internal/engine/segrun.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <system_error>

#include "internal/engine/segrun_impl.hpp"
#include "internal/model/checksum.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::engine {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using base::Error;
using plat::makeDirs;
using plat::renameNoReplaceRetry;
using plat::renameRetry;
namespace code = model::code;
namespace kind = model::kind;
namespace status = model::status;
using model::checksumMatches;
using model::cleanMime;
using model::diskErr;
using model::Download;
using model::errCanceled;
using model::errChecksum;
using model::errCreateFolder;
using model::errDiskShorter;
using model::errFolderGone;
using model::errKeepsCutting;
using model::errNeedSpace;
using model::ErrorCode;
using model::errPartCut;
using model::errPartGone;
using model::errPartReplaced;
using model::errStoppedEarly;
using model::errTooLarge;
using model::hashFile;
using model::makeSrcErr;
using model::pathExt;
using model::PickFileName;
using model::Resumability;
using model::retryAfterOf;
using model::SanitizeFileName;
using model::Segment;
using model::SegView;
using model::Settings;
using model::srcError;
using model::worthRetry;
using net::parseHTTPDate;
using source::openMeta;

// ---- shared pieces ----

namespace {

class bufferPool {
 public:
  char* take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        char* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new char[kSegBufSize];
  }
  void drop() {
    std::vector<char*> all;
    {
      std::lock_guard lk(mu_);
      all.swap(free_);
    }
    for (char* b : all) delete[] b;
  }
  void give(char* b) {
    if (!b) return;
    {
      std::lock_guard lk(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(b);
        return;
      }
    }
    delete[] b;
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mu_;
  std::vector<char*> free_;
};

// Never destroyed: a run left behind at exit may still hand a buffer back.
bufferPool& pool() {
  static bufferPool* p = new bufferPool();
  return *p;
}

Error reserveFile(int fd, std::int64_t size) {
#ifdef __linux__
  // On tmpfs a reservation allocates and zeroes every page at once (a fifth
  // of a capped download's CPU), only for the writes to fill them again; the
  // free-space check has already been made, so a plain length does there.
  struct statfs fs {};
  bool inMemory = ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  if (!inMemory) {
    if (::fallocate(fd, 0, 0, size) == 0) return {};
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return Error::fromErrno("reserve", errno);
    // Not supported by this file system: a plain length will do.
  }
#endif
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return Error::fromErrno("set length", errno);
  }
  return {};
}

}  // namespace

char* takeSegBuffer() { return pool().take(); }
void releaseSegBuffers() { pool().drop(); }
void giveSegBuffer(char* buf) { pool().give(buf); }

Error pwriteAll(int fd, const char* buf, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, buf, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", errno);
    }
    if (w == 0) return Error::fromErrno("write", EIO);
    buf += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return {};
}

Error preadAll(int fd, char* buf, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", errno);
    }
    if (r == 0) return Error::make("read: unexpected end of file");
    buf += r;
    n -= static_cast<std::size_t>(r);
    off += r;
  }
  return {};
}

segRunner::partFile::~partFile() {
  if (fd >= 0) ::close(fd);
}

void segRunner::partFile::startWriteback(std::int64_t off, std::int64_t len) const {
#ifdef __linux__
  (void)::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)off;
  (void)len;
#endif
}

Error segRunner::partFile::intact(bool byPath) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};  // cannot tell; the writes will say
  auto gone = [&] {
    std::string dir = plat::parentDir(path);
    if (!plat::isDir(dir)) return errFolderGone(dir);
    struct stat at;
    return ::lstat(path.c_str(), &at) == 0 ? errPartReplaced(path) : errPartGone(path);
  };
  if (st.st_nlink == 0) return gone();
  std::int64_t need = extent.load(std::memory_order_relaxed);
  if (st.st_size < need) return errPartCut(st.st_size, need, path);
  if (byPath) {
    struct stat at;
    if (::stat(path.c_str(), &at) != 0) return errno == ENOENT ? gone() : Error();
    if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) return errPartReplaced(path);
  }
  return {};
}

Error segRunner::partFile::sync() const {
#ifdef __APPLE__
  int rc = ::fsync(fd);
#else
  int rc = ::fdatasync(fd);
#endif
  if (rc != 0) return Error::fromErrno("sync", errno);
  return {};
}

segRunner::watchdog::watchdog(milliseconds grain)
    : grain_(grain), ctx_(base::Context::withCancel(base::Context::background())) {
  th_ = base::runThread([this] { loop(); });
}

segRunner::watchdog::~watchdog() {
  ctx_->cancel();
  if (th_) th_->wait();
}

std::shared_ptr<segRunner::timerSlot> segRunner::watchdog::add(base::Ctx target) {
  auto s = std::make_shared<timerSlot>();
  s->target = std::move(target);
  std::lock_guard lk(mu_);
  slots_.push_back(s);
  return s;
}

void segRunner::watchdog::remove(const std::shared_ptr<timerSlot>& slot) {
  std::lock_guard lk(mu_);
  auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it != slots_.end()) {
    *it = std::move(slots_.back());
    slots_.pop_back();
  }
}

void segRunner::watchdog::loop() {
  std::vector<base::Ctx> due;
  while (ctx_->sleepFor(grain_)) {
    std::int64_t now = steadyNs();
    {
      std::lock_guard lk(mu_);
      for (auto& s : slots_) {
        std::int64_t at = s->at.load(std::memory_order_relaxed);
        if (at != 0 && at <= now) {
          s->fired.store(true);
          s->disarm();
          due.push_back(s->target);
        }
      }
    }
    // Cancelled outside the lock: cancelling runs the request's callbacks.
    for (auto& c : due) c->cancel();
    due.clear();
  }
}

// ---- small pure helpers ----


std::size_t chunkLimitFor(std::size_t n, std::int64_t rateA, std::int64_t rateB) {
  std::int64_t rate = 0;
  for (std::int64_t r : {rateA, rateB})
    if (r > 0 && (rate == 0 || r < rate)) rate = r;
  if (rate <= 0) return n;
  std::int64_t cap = std::max<std::int64_t>(rate / 8, 2048);
  return std::min<std::size_t>(n, static_cast<std::size_t>(cap));
}

// ---- construction and the runner interface ----

segRunner::config segRunner::configFor(const Settings* s, const runTimes& t, const Download& d) {
  config c;
  c.Connections = d.MaxConns >= 1 ? d.MaxConns : (s ? s->MaxConns : 8);
  c.MaxRetries = s ? s->MaxRetries : retry::kConnAttempts;
  int idleSec = s ? std::max(5, s->IdleTimeoutSec) : 45;
  c.Idle = t.Idle > 0ms ? t.Idle : milliseconds(idleSec * 1000LL);
  c.ConnectTimeout = t.Connect > 0ms ? t.Connect : 45s;
  c.RetryBase = t.RetryBase > 0ms ? t.RetryBase : 500ms;
  c.ServerTime = s && s->ServerTime;
  if (s) c.UnknownSizeMax = s->UnknownSizeMaxMB << 20;
  c.Sequential = d.Sequential;
  c.Rec = d;
  return c;
}

segRunner::segRunner(std::shared_ptr<runHost> host, std::unique_ptr<source::source> src, config cfg)
    : host_(std::move(host)), src_(std::move(src)), cfg_(std::move(cfg)), id_(cfg_.Rec.ID) {
  ctx_ = base::Context::withCancel(host_->context());
  allowed_ = std::max(1, cfg_.Connections);
  sequential_ = cfg_.Sequential;
}

segRunner::~segRunner() = default;

int segRunner::connCount() {
  std::lock_guard lk(mu_);
  return active_;
}

int segRunner::allowedConns() {
  std::lock_guard lk(mu_);
  return allowed_;
}

std::pair<std::int64_t, std::int64_t> segRunner::progress() {
  std::lock_guard lk(mu_);
  // Before a plan exists (waiting for a slot, probing) the record's figures stand.
  if (segs_.empty()) return {cfg_.Rec.Done, cfg_.Rec.Size};
  std::int64_t got = 0;
  for (const auto& s : segs_) got += s->recv - s->start;
  return {got, size_};
}

std::int64_t segRunner::writtenFrom(std::int64_t off) {
  std::lock_guard lk(mu_);
  // No plan yet, or a part file that can no longer be trusted: nothing to read.
  if (segs_.empty() || partLost_ || off < 0) return 0;
  std::int64_t n = 0;
  std::int64_t at = off;
  for (const auto& s : segs_) {
    if (s->end >= 0 && s->end <= at) continue;
    if (s->start > at || s->pos <= at) break;
    n += s->pos - at;
    at = s->pos;
    if (s->end < 0 || s->pos < s->end) break;
  }
  return n;
}

std::vector<SegView> segRunner::detail() {
  std::lock_guard lk(mu_);
  std::vector<SegView> out;
  out.reserve(segs_.size());
  for (const auto& s : segs_) {
    std::string_view st = s->complete() ? segstate::Done : s->busy ? s->state : segstate::Waiting;
    out.push_back(SegView{s->start, s->end, s->recv, s->busy, std::string(st)});
  }
  return out;
}

void segRunner::launch(std::shared_ptr<runner> self) {
  auto me = std::static_pointer_cast<segRunner>(std::move(self));
  if (!cfg_.Budget) {
    {
      std::lock_guard lk(mu_);
      slotHeld_ = true;
    }
    begin();
    return;
  }
  {
    std::lock_guard lk(mu_);
    queued_ = true;
  }
  std::uint64_t t = cfg_.Budget->enqueue([me] {
    {
      std::lock_guard lk(me->mu_);
      me->slotHeld_ = true;
    }
    me->begin();
  });
  {
    std::lock_guard lk(mu_);
    slotTicket_ = t;
  }
  if (ctx_->done()) stop();  // stopped before it had its place
}

void segRunner::begin() {
  auto me = shared_from_this();
  try {
    (void)base::runThread([me] { me->run(); });
  } catch (const std::system_error&) {
    // No thread now: run ends at once with a passing error (see run).
    {
      std::lock_guard lk(mu_);
      noThread_ = true;
    }
    run();
  }
}

void segRunner::stop() {
  ctx_->cancel();
  // Still waiting for a slot: end now, on this thread (nothing to wind down).
  std::uint64_t t;
  {
    std::lock_guard lk(mu_);
    t = slotTicket_;
  }
  if (t && cfg_.Budget && cfg_.Budget->cancel(t)) run();
}

std::shared_ptr<segRunner::watchdog> segRunner::watchdogFor(milliseconds grain) {
  // Never destroyed: a run left behind at exit may still ask.
  static auto* mu = new std::mutex;
  static auto* shared = new std::map<std::int64_t, std::weak_ptr<watchdog>>;
  std::lock_guard lk(*mu);
  auto& w = (*shared)[grain.count()];
  if (auto d = w.lock()) return d;
  auto d = std::make_shared<watchdog>(grain);
  w = d;
  return d;
}

milliseconds segRunner::timerGrain() const {
  milliseconds shortest = std::min(cfg_.Idle, cfg_.ConnectTimeout);
  return std::clamp(shortest / 10, milliseconds(2), milliseconds(100));
}

void segRunner::run() {
  // The manager drops its reference in finishRun; keep this object alive
  // until the end of run.
  auto self = shared_from_this();
  outcome o;
  bool noThread, stoppedWaiting;
  {
    std::lock_guard lk(mu_);
    noThread = noThread_;
    stoppedWaiting = queued_ && !slotHeld_;
  }
  if (noThread) {
    o.err = makeSrcErr({.Code = code::Internal, .Msg = "cannot start the download: no thread can be made now"});
  } else if (!stoppedWaiting) {
    try {
      dog_ = watchdogFor(timerGrain());
    } catch (const std::system_error& e) {
      // No thread to be had just now: a passing shortage, retried later.
      o.err =
          makeSrcErr({.Code = code::Internal, .Msg = std::string("cannot start the download: ") + e.what()});
    }
    if (dog_) o = execute();
  }
  // Without a slot the run was stopped while it waited: it ends as it was.
  std::shared_ptr<partFile> f;
  bool resumable;
  {
    std::lock_guard lk(mu_);
    f = std::move(file_);
    resumable = resumable_ != Resumability::no;
  }
  // A failed download that cannot resume starts from zero next time: its
  // part file would only hold disk space (a resumable one keeps it).
  std::string freed;
  if (f && !resumable && o.err && ErrorCode(o.err) != code::Canceled && o.kind.empty() && !partLost_)
    freed = f->path;
  f.reset();
  if (!freed.empty()) {
    ::unlink(freed.c_str());
    host_->updateIfCurrent([&](Download& d) {
      d.Segments.clear();
      d.Done = 0;
    });
  }
  ctx_->cancel();
  dog_.reset();
  // Bytes of a failed run without ranges are not kept (the next run starts
  // from 0), so they are no progress that should reset the retry count.
  bool kept, slot;
  {
    std::lock_guard lk(mu_);
    kept = progressed_.load() && (o.ok || resumable_ != Resumability::no);
    slot = slotHeld_;
    slotHeld_ = false;
  }
  // Every worker is gone: the run's own slot goes to the next download.
  if (slot && cfg_.Budget) cfg_.Budget->release();
  host_->finished(this, runEnd{o.ok, o.err, kept, o.kind});
  done_.signal();
}

segRunner::outcome segRunner::execute() {
  Download rec = host_->record();
  attemptPtr probe;
  Error resumeErr;
  if (!prepareResume(rec, resumeErr)) {
    if (resumeErr) return {false, resumeErr, {}};
    for (int failed = 0;;) {
      opened r = openFirst(rec.Kind == kind::HTTP);
      if (r.a) {
        probe = std::move(r.a);
        break;
      }
      if (ErrorCode(r.err) == code::Canceled || ctx_->done()) return {};
      if (!worthRetry(r.err) || ++failed > cfg_.MaxRetries) return {false, r.err, {}};
      host_->noteRetry(r.err);
      if (!sleepCtx(ctx_, backoff(failed, retryAfterOf(r.err)))) return {};
    }
    if (rec.Kind == kind::HTTP)
      if (std::string other = otherKind(*probe, rec.URL); !other.empty()) {
        probe->close();
        return {false, {}, other};
      }
    if (Error e = prepareFresh(probe->meta)) {
      probe->close();
      return {false, e, {}};
    }
  }
  host_->setStatus(status::Downloading);

  {
    std::lock_guard lk(mu_);
    if (probe && !segs_.empty()) {
      auto& s = segs_.front();
      claimLocked(*s, std::chrono::steady_clock::now());
      startWorkerLocked(s, std::move(probe), false);
      probeAlone_ = true;
    }
  }
  if (probe) probe->close();

  for (int restarts = 0;;) {
    loop();
    std::lock_guard lk(mu_);
    if (!restart_ || fatal_ || ctx_->done() || restarts >= 2) break;
    // The server ignores ranges: once more from byte 0 over one connection.
    restarts++;
    for (const auto& o : segs_)
      if (o->recv > o->start) {
        zeroStarts_++;  // bytes are fetched again: a start over like any other
        break;
      }
    restart_ = false;
    probeAlone_ = false;
    resumable_ = Resumability::no;
    allowed_ = 1;
    auto s = std::make_shared<rseg>();
    s->end = size_ < 1 ? -1 : size_;
    // Failures so far still count: each run from byte 0 is one more try of
    // the whole file, and a link that keeps dropping must end in an error.
    for (const auto& o : segs_) s->fails = std::max(s->fails, o->fails);
    segs_.assign(1, s);
  }

  // Wind-up: record what is on disk.
  planCopy plan;
  bool allWritten = false;
  std::shared_ptr<partFile> f;
  {
    std::lock_guard lk(mu_);
    // Every worker is gone: bytes received but not written are held nowhere.
    for (auto& s : segs_) s->recv = s->pos;
    plan = planLocked();
    allWritten = !segs_.empty();
    for (const auto& s : segs_)
      if (s->end < 0 || s->pos < s->end) allWritten = false;
    f = file_;
  }
  if (f && !partLost_)
    if (Error e = f->intact(true)) {
      partLost_ = true;
      std::lock_guard lk(mu_);
      setFatalLocked(e);
    }
  Error flushErr = f && !partLost_ ? f->sync() : Error();
  if (flushErr) {
    // The record keeps the last plan that was known to be on disk.
    std::lock_guard lk(mu_);
    setFatalLocked(diskErr("cannot save the file", flushErr));
  } else if (f) {
    std::int64_t done = 0;
    for (const auto& s : plan.segs) done += s.P - s.S;
    host_->updateIfCurrent([&](Download& d) {
      if (partLost_) {
        // Nothing in that file can be trusted: the next start fetches it all.
        d.Segments.clear();
        d.Done = 0;
        return;
      }
      plan.applyTo(d);
      d.Done = done;
    });
  }
  f.reset();

  Error fatal, last;
  {
    std::lock_guard lk(mu_);
    fatal = fatal_;
    last = lastErr_;
  }
  if (fatal) return {false, fatal, {}};
  if (allWritten) {
    Error e = finalize();
    if (!e) return {true, {}, {}};
    if (ErrorCode(e) == code::Canceled) return {};
    return {false, e, {}};
  }
  if (ctx_->done()) return {};
  {
    // Its connections failed after bytes of a file without ranges were lost:
    // another run would only fetch it again from byte 0.
    std::lock_guard lk(mu_);
    if (zeroStarts_ > 0 && resumable_ == Resumability::no && lastCut_)
      return {false, errKeepsCutting(zeroStarts_), {}};
  }
  if (last) return {false, last, {}};
  return {false, errStoppedEarly(), {}};
}

// ---- resume ----

int segRunner::openPart(const std::string& path, int flags) {
  for (int n = 1;; ++n) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    int e = errno;
    if ((e != EMFILE && e != ENFILE) || n > cfg_.MaxRetries || !sleepCtx(ctx_, backoff(n, 0ms))) {
      errno = e;
      return -1;
    }
  }
}

bool segRunner::prepareResume(const Download& rec, Error& err) {
  if (rec.Resumable == Resumability::no || rec.Size <= 0 || rec.Segments.empty() || rec.PartPath.empty())
    return false;
  std::int64_t expect = 0;
  for (const auto& s : rec.Segments) {
    if (s.S < 0 || s.S != expect || s.P < s.S || s.E < s.P || s.E > rec.Size) return false;
    expect = s.E;
  }
  if (expect != rec.Size) return false;

  struct stat st;
  if (::stat(rec.PartPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  int fd = openPart(rec.PartPath, O_RDWR);
  if (fd < 0) {
    // Planning afresh would throw away what the file holds.
    int e = errno;
    if ((e == EMFILE || e == ENFILE) && !ctx_->done())
      err = diskErr("cannot open the file", Error::fromErrno("open " + rec.PartPath, e));
    return false;  // stopped meanwhile: the probe ends the run quietly
  }
  auto f = std::make_shared<partFile>();
  f->fd = fd;
  f->path = rec.PartPath;
  if (::fstat(fd, &st) != 0) return false;
  // A part file cut short while stopped: what lies past its end is not
  // there, whatever the plan says, and is fetched again.
  const std::int64_t real = st.st_size;
  if (st.st_size < rec.Size) {
    while (::ftruncate(fd, rec.Size) != 0)
      if (errno != EINTR) return false;  // f closes the file
  }
  f->extent = rec.Size;

  std::lock_guard lk(mu_);
  file_ = std::move(f);
  size_ = rec.Size;
  resumable_ = rec.Resumable;
  etag_ = rec.ETag;
  lastMod_ = rec.LastMod;
  if (rec.SampleCheck) {
    trust_ = Trust::mustCompare;
    sampled_ = true;
  }
  segs_.clear();
  for (const auto& s : rec.Segments) {
    auto r = std::make_shared<rseg>();
    r->start = s.S;
    r->end = s.E;
    r->recv = r->pos = std::max(s.S, std::min(s.P, real));
    segs_.push_back(std::move(r));
  }
  return true;
}

// ---- fresh plan ----

Error segRunner::prepareFresh(const openMeta& meta) {
  Resumability res = (meta.Encoded || meta.Total < 1) ? Resumability::no
                     : meta.RangeOK                   ? Resumability::yes
                     : meta.AcceptRange               ? Resumability::unknown
                                                      : Resumability::no;
  std::string dir, part;
  host_->update([&](Download& d) {
    if (!meta.FinalURL.empty()) d.FinalURL = meta.FinalURL;
    d.ContentType = cleanMime(meta.ContentType);
    d.Size = meta.Total;
    d.ETag = meta.ETag;
    d.LastMod = meta.LastMod;
    d.SampleCheck = false;
    d.Resumable = res;
    if (!d.NameLocked) {
      std::string picked =
          PickFileName(meta.Disposition, !meta.FinalURL.empty() ? meta.FinalURL : d.URL, meta.ContentType);
      if (meta.Disposition.empty() && !d.Title.empty() && looksGeneric(picked))
        picked = SanitizeFileName(d.Title) + pathExt(picked);
      d.FileName = picked;
    }
    if ((!d.Checksum || d.Checksum->Expected.empty()) && meta.Digest) {
      d.Checksum = *meta.Digest;
      d.Checksum->Auto = true;
    }
    d.Segments.clear();
    d.Done = 0;
  });
  // Folder by category, unique name, part path.
  host_->place();
  {
    Download placed = host_->record();
    dir = placed.Dir;
    part = placed.PartPath;
  }

  // The record names the part file before it exists, so a crash never
  // leaves one behind that no download knows of.
  host_->persist();
  if (Error e = makeDirs(dir, 0755)) return errCreateFolder(dir, e);
  if (meta.Total > 0) {
    auto free = plat::FreeSpace(dir);
    if (free && *free < static_cast<std::uint64_t>(meta.Total))
      return errNeedSpace(meta.Total, static_cast<std::int64_t>(*free));
  }
  // Of unknown size (no length, or decoded on the way): it may take what
  // the setting allows and the volume can spare (a tenth of its free space,
  // at most 1 GiB, stays free), not the whole volume.
  std::int64_t cap = -1;
  bool bySpace = false;
  if (meta.Total < 0) {
    cap = cfg_.UnknownSizeMax;
    if (auto free = plat::FreeSpace(dir)) {
      auto avail = static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX));
      std::int64_t spare = avail - std::min<std::int64_t>(avail / 10, std::int64_t{1} << 30);
      if (spare < cap) {
        cap = spare;
        bySpace = true;
      }
    }
  }
  int fd = openPart(part, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return diskErr("cannot create the file", Error::fromErrno("create " + part, errno));
  auto f = std::make_shared<partFile>();
  f->fd = fd;
  f->path = part;
  if (meta.Total > 0) {
    if (Error e = reserveFile(fd, meta.Total)) {
      f.reset();
      ::unlink(part.c_str());
      return diskErr("cannot reserve the file", e);
    }
    f->extent = meta.Total;
  }

  std::lock_guard lk(mu_);
  file_ = std::move(f);
  size_ = meta.Total;
  sizeCap_ = cap;
  capBySpace_ = bySpace;
  etag_ = meta.ETag;
  lastMod_ = meta.LastMod;
  resumable_ = res;
  auto s = std::make_shared<rseg>();
  s->end = meta.Total < 0 ? -1 : meta.Total;
  segs_.assign(1, std::move(s));
  return {};
}

Error segRunner::sizeCapErrorLocked() const {
  if (capBySpace_)
    return makeSrcErr({.Code = code::NoSpace,
                       .Msg = "not enough free disk space: the file of unknown size passed the " +
                              std::to_string(sizeCap_) + " bytes its volume can spare",
                       .Fatal = true});
  return errTooLarge(sizeCap_);
}

// ---- finishing ----

Error segRunner::finalize() {
  std::shared_ptr<partFile> f;
  {
    std::lock_guard lk(mu_);
    f = std::move(file_);
  }
  if (!f) return errCanceled();
  if (Error e = f->sync()) return diskErr("cannot save the file", e);
  std::string part = f->path;
  f.reset();

  Download rec = host_->record();
  if (rec.Size >= 0) {
    struct stat st;
    if (::stat(part.c_str(), &st) == 0 && st.st_size != rec.Size) {
      if (st.st_size < rec.Size) return errDiskShorter();
      while (::truncate(part.c_str(), rec.Size) != 0)
        if (errno != EINTR) return diskErr("cannot save the file", Error::fromErrno("truncate " + part, errno));
    }
  }

  if (rec.Checksum && !rec.Checksum->Expected.empty()) {
    host_->setStatus(status::Finishing);
    auto sum = hashFile(*ctx_, part, rec.Checksum->Algo);
    if (!sum) {
      if (ctx_->done()) return errCanceled();
      return diskErr("cannot verify the file", sum.error());
    }
    bool ok = checksumMatches(rec.Checksum->Expected, *sum);
    host_->update([&](Download& d) {
      if (!d.Checksum) return;
      d.Checksum->Actual = *sum;
      d.Checksum->OK = ok;
    });
    if (!ok) return errChecksum(rec.Checksum->Expected, *sum);
  }

  // The final name is saved before the rename: a crash right after it must
  // not make the next start fetch the file again under another name (the
  // start finds the part file gone and the file in place, see settleMove).
  std::string final;
  Error renamed;
  for (int tries = 0; tries < 3; ++tries) {
    // A restart of a finished download replaces the file it left.
    bool replace = host_->replacing();
    host_->claimName(rec.FileName, [&](Download& d, const std::string& name) {
      d.FileName = name;
      final = plat::joinPath(d.Dir, d.FileName);
      d.MoveFrom = part;
      d.MoveTo = final;
    });
    host_->persist();
    renamed = replace ? renameRetry(part, final) : renameNoReplaceRetry(part, final);
    // A file that took the name meanwhile keeps it; the next unique one is ours.
    if (renamed.sysErrno() != EEXIST) break;
  }
  if (renamed) {
    host_->update([&](Download& d) {
      d.MoveFrom.clear();
      d.MoveTo.clear();
    });
    return diskErr("cannot move the finished file into place", renamed);
  }

  if (cfg_.ServerTime && !rec.LastMod.empty()) {
    if (auto t = parseHTTPDate(rec.LastMod)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_NOW;
      times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
      times[1].tv_nsec = static_cast<long>(ns % 1000000000);
      if (times[1].tv_nsec < 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000;
      }
      ::utimensat(AT_FDCWD, final.c_str(), times, 0);
    }
  }
  return {};
}

// ---- journal ----

std::vector<Segment> segRunner::snapshotLocked() const {
  std::vector<Segment> out;
  out.reserve(segs_.size());
  for (const auto& s : segs_) {
    if (!out.empty()) {
      Segment& prev = out.back();
      if (prev.E == prev.P && s->start == prev.E && s->end >= 0 && s->end == s->pos) {
        prev.E = s->end;
        prev.P = s->pos;
        continue;
      }
    }
    out.push_back(Segment{s->start, s->end, s->pos});
  }
  return out;
}

segRunner::planCopy segRunner::planLocked() const { return {snapshotLocked(), size_, resumable_, sampled_}; }

void segRunner::planCopy::applyTo(Download& d) const {
  d.Segments = segs;
  if (size >= 0) d.Size = size;
  d.Resumable = resumable;
  if (sampled) {
    d.ETag.clear();
    d.SampleCheck = true;
  }
}

bool segRunner::journal() {
  planCopy plan;
  std::shared_ptr<partFile> f;
  {
    std::lock_guard lk(mu_);
    if (!file_ || segs_.empty()) return false;
    plan = planLocked();
    f = file_;
  }
  if (Error e = f->intact(true)) {
    // Stops the run at this tick, not at the final rename.
    partLost_ = true;
    std::lock_guard lk(mu_);
    setFatalLocked(e);
    return false;
  }
  // Only bytes known to be on disk may be claimed by the saved plan.
  if (f->sync()) return false;
  f.reset();
  bool saved = false;
  host_->updateIfCurrent([&](Download& d) {
    plan.applyTo(d);
    saved = true;
  });
  return saved;
}

}  // namespace vtl::engine
