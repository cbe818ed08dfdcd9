// hlsRunner: choosing the stream, the job folder, the piece workers,
// decryption, progress and the segment bar.
#include "internal/hls/hls_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/engine/segrun.hpp"
#include "internal/hls/hls_assemble.hpp"
#include "internal/hls/hls_cbc.hpp"
#include "internal/hls/hls_fetch.hpp"
#include "internal/hls/hls_folder.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/readpace.hpp"
#include "internal/plat/files.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::hls {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using base::Error;
using base::Result;
using plat::makeDirs;
using plat::readFile;
using plat::renameRetry;
using plat::writeFileAtomic;
using plat::writeFully;
namespace code = model::code;
namespace status = model::status;
using model::asSrcErr;
using model::diskErr;
using model::diskErrno;
using model::Download;
using model::errCanceled;
using model::errEndedEarly;
using model::errNoAnswer;
using model::ErrorCode;
using model::HLSInfo;
using model::makeSrcErr;
using model::MediaVariant;
using model::Resumability;
using model::retryAfterOf;
using model::SegView;
using model::Settings;
using model::srcError;
using model::srcOf;
using model::withFatal;
using model::worthRetry;
using net::bodyStream;
using net::readPace;
using source::httpSource;
using source::openResult;
using engine::chunkLimitFor;
using engine::runEnd;
using engine::runHost;
using engine::runTimes;
using tools::endLeftover;

namespace {

constexpr std::size_t kPiece = 64 << 10;
// A piece larger than this is stored as its file rather than held in memory.
constexpr std::size_t kMaxMemPiece = 16 << 20;
constexpr std::size_t kBigRead = 1 << 20;
constexpr auto kIdleGrain = 200ms;
// Workers take pieces at most this many per connection ahead of the first
// piece still missing.
constexpr int kOrderWindow = 4;

Error fatalProto(std::string msg) {
  return makeSrcErr({.Code = code::Proto, .Msg = std::move(msg), .Fatal = true});
}

// An address without its query: signed addresses get a new token on every
// fetch of the playlist, the piece stays the same.
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// The folder holds pieces of this playlist: the same first and last piece
// (queries aside), the same number of pieces and the same durations. A
// folder written before durations were recorded is judged without them.
bool samePieces(const folderMeta& old, const folderMeta& now) {
  return withoutQuery(old.first) == withoutQuery(now.first) && withoutQuery(old.last) == withoutQuery(now.last) &&
         old.counts == now.counts && (old.durs.empty() || old.durs == now.durs);
}

}  // namespace

Error errProtected() {
  return makeSrcErr(
      {.Code = code::DRM, .Msg = "this video is protected (DRM) and cannot be downloaded", .Fatal = true});
}
Error errLive() {
  return makeSrcErr(
      {.Code = code::Live, .Msg = "this is a live stream; recording live streams is not supported yet", .Fatal = true});
}
Error errNeedJoiner() {
  return makeSrcErr(
      {.Code = code::Tool,
       .Msg = "this video keeps picture and sound apart; ffmpeg is needed to join them (Options, Video)",
       .Fatal = true});
}

void hlsRunner::idleSlot::arm(milliseconds d) {
  deadline.store(base::steadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

hlsRunner::config hlsRunner::configFor(const Settings* s, const runTimes& t, const Download& d) {
  config c;
  int conns = d.MaxConns >= 1 ? d.MaxConns : (s ? s->MaxConns : 8);
  c.MaxConns = std::clamp(conns, 1, kMaxStreamConns);
  c.MaxRetries = s ? s->MaxRetries : engine::retry::kConnAttempts;
  c.RetryBase = t.RetryBase >= 1ms ? t.RetryBase : 500ms;
  int idleSec = s ? s->IdleTimeoutSec : 45;
  c.Idle = t.Idle > 0ms ? t.Idle : (idleSec >= 1 ? milliseconds(idleSec * 1000LL) : 45s);
  c.Dash = d.Kind == model::kind::DASH;
  return c;
}

hlsRunner::hlsRunner(std::shared_ptr<runHost> host, httpSource::config src, config cfg)
    : host_(std::move(host)), src_(std::move(src)), cfg_(cfg) {
  ctx_ = base::Context::withCancel(host_->context());
}

hlsRunner::~hlsRunner() = default;

std::string hlsRunner::segPath(const track& t, int idx) const { return piecePath(t.dir, idx); }

void hlsRunner::setPhase(const std::string& p) {
  std::lock_guard lk(mu_);
  phase_ = p;
}

bool hlsRunner::failed() {
  std::lock_guard lk(mu_);
  return static_cast<bool>(fatal_);
}

milliseconds hlsRunner::retryDelay(int attempt, milliseconds hint) const {
  return engine::retry::connDelay(cfg_.RetryBase, attempt, hint);
}

// ---- the run ----

void hlsRunner::run() {
  auto self = shared_from_this();
  Error err = execute();
  bool stopped = ctx_->done() || ErrorCode(err) == code::Canceled;
  bool progressed = false;
  {
    std::lock_guard lk(mu_);
    if (started_)
      for (const auto& t : tracks_) progressed |= t.nDone > 0;
  }
  ctx_->cancel();
  if (stopped) host_->finished(this, runEnd{});
  else host_->finished(this, runEnd{!err, err, progressed, ""});
  done_.signal();
}

Error hlsRunner::playlist(const std::string& url, hlsPlaylist& out, std::string& finalURL) {
  for (int attempt = 1;; ++attempt) {
    fetchedPlaylist p = fetchPlaylist(ctx_, src_, url);
    if (!p.err) {
      out = std::move(p.list);
      finalURL = std::move(p.finalURL);
      return {};
    }
    if (ctx_->done()) return errCanceled();
    if (!worthRetry(p.err) || attempt > cfg_.MaxRetries) return p.err;
    host_->noteRetry(p.err);
    if (!ctx_->sleepFor(retryDelay(attempt, retryAfterOf(p.err)))) return errCanceled();
  }
}

// The run's phases: the streams to fetch, their job folder, what is already
// there, the pieces still missing, then the assembly.
Error hlsRunner::execute() {
  Download rec = host_->record();
  std::string ffmpeg = host_->toolPath("ffmpeg");
  auto choice = cfg_.Dash ? chooseDash(rec, !ffmpeg.empty()) : chooseStreams(rec, !ffmpeg.empty());
  if (!choice) return choice.error();
  if (rec.PartPath.empty())
    return makeSrcErr({.Code = code::Internal, .Msg = "no place to store the download", .Fatal = true});
  auto tracks = prepareTracks(rec, *choice);
  if (!tracks) return tracks.error();
  auto jobs = takeStock(*tracks);
  if (!jobs) return jobs.error();
  announce(std::move(*tracks), *choice);
  if (Error e = fetchMissing(*jobs)) return e;
  return assemble(host_->record(), ffmpeg);
}

Result<hlsRunner::streamChoice> hlsRunner::chooseStreams(const Download& rec, bool haveFFmpeg) {
  HLSInfo info = rec.HLS.value_or(HLSInfo{});
  hlsPlaylist top;
  std::string topURL;
  if (Error e = playlist(rec.URL, top, topURL)) return e;

  streamChoice c;
  if (top.master) {
    // The variant an earlier run chose, found by address or else by label;
    // the first one for a new download.
    auto choices = top.master->toVariants();
    const MediaVariant* pick = nullptr;
    for (const auto& v : choices)
      if (v.URL == info.Variant) pick = &v;
    if (!pick && !info.Variant.empty())
      for (const auto& v : choices)
        if (v.Label == info.Label && !pick) pick = &v;
    if (!pick) pick = &choices.front();
    c.variant = pick->URL;
    c.audioURL = pick->AudioURL;
    c.label = pick->Label;
    hlsPlaylist inner;
    std::string innerURL;
    if (Error e = playlist(c.variant, inner, innerURL)) return e;
    if (!inner.media) return fatalProto("the stream playlist points to another list of streams");
    c.video = std::move(*inner.media);
  } else {
    c.video = std::move(*top.media);
    c.variant = topURL;
    c.audioURL = info.AudioURL;
    c.label = info.Label;
  }

  if (c.video.drm) return errProtected();
  if (!c.video.endList) return errLive();
  if (c.video.segs.empty()) return fatalProto("the playlist lists no video pieces");

  if (!c.audioURL.empty()) {
    if (!haveFFmpeg) return errNeedJoiner();
    hlsPlaylist a;
    std::string aURL;
    if (Error e = playlist(c.audioURL, a, aURL)) {
      if (ErrorCode(e) == code::Canceled) return e;
      if (worthRetry(e)) return e;  // another try later may read it
      return fatalProto("the sound track of this video cannot be read");
    }
    if (!a.media || a.media->segs.empty() || !a.media->endList)
      return fatalProto("the sound track of this video cannot be read");
    if (a.media->drm) return errProtected();
    c.sound = std::move(*a.media);
  }
  return c;
}

Result<std::vector<hlsRunner::track>> hlsRunner::prepareTracks(const Download& rec, streamChoice& c) {
  jobDir_ = jobDir(rec.PartPath);
  if (Error e = makeDirs(jobDir_, 0755)) return diskErr("cannot create the working folder", e);
  // A converter an earlier run left behind (a crash) must not write on.
  endLeftover(toolRecordPath(jobDir_));

  std::vector<track> tracks(1);
  tracks[0].name = "v";
  tracks[0].media = std::move(c.video);
  if (c.sound) {
    tracks.emplace_back();
    tracks[1].name = "a";
    tracks[1].media = std::move(*c.sound);
    c.sound.reset();
  }

  // The folder is kept only while it holds pieces of this very playlist.
  folderMeta meta;
  meta.variant = c.variant;
  meta.audio = c.audioURL;
  for (const auto& t : tracks) {
    meta.counts.push_back(static_cast<std::int64_t>(t.media.segs.size()));
    auto& row = meta.durs.emplace_back();
    for (const auto& seg : t.media.segs) row.push_back(std::llround(seg.dur * 1000));
  }
  bool anyMap = false;
  for (const auto& t : tracks) anyMap |= !t.media.maps.empty();
  if (anyMap)
    for (const auto& t : tracks) {
      auto& row = meta.maps.emplace_back();
      for (const auto& seg : t.media.segs) row.push_back(seg.mapIdx);
    }
  meta.first = tracks[0].media.segs.front().url;
  meta.last = tracks[0].media.segs.back().url;
  std::string metaFile = metaPath(jobDir_);
  auto old = readMeta(metaFile);
  if (!old || !samePieces(*old, meta)) {
    std::error_code ec;
    fs::remove_all(jobDir_, ec);
    if (Error e = makeDirs(jobDir_, 0755)) return diskErr("cannot create the working folder", e);
    (void)writeFileAtomic(metaFile, metaJson(meta), 0644);
  } else if (old->durs.empty() || old->maps != meta.maps) {
    (void)writeFileAtomic(metaFile, metaJson(meta), 0644);  // from now on judged with the durations
  }

  for (auto& t : tracks) {
    t.dir = jobDir_ + "/" + t.name;
    if (Error e = makeDirs(t.dir, 0755)) return diskErr("cannot create the working folder", e);
  }
  return tracks;
}

Result<std::vector<hlsRunner::job>> hlsRunner::takeStock(std::vector<track>& tracks) {
  std::vector<job> jobs;
  for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
    track& t = tracks[ti];
    const auto& segs = t.media.segs;
    bool byCount = t.media.total <= 0;
    t.totalDur = byCount ? static_cast<double>(segs.size()) : t.media.total;
    t.done.assign(segs.size(), false);
    t.cum.assign(segs.size(), 0);
    double sum = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      t.cum[i] = sum;
      sum += byCount ? 1 : segs[i].dur;
    }
    // Pieces already in the track file (appended, or joined by a stopped
    // join, which deleted their files) count as present.
    auto opened = openAppend(t, static_cast<int>(segs.size()));
    if (!opened) return opened.error();
    int joined = *opened;
    t.bytes += t.app->size;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      double dur = byCount ? 1 : segs[i].dur;
      bool present = static_cast<int>(i) < joined;
      if (!present) {
        struct stat st {};
        if (::stat(segPath(t, static_cast<int>(i)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
          present = true;
          t.bytes += st.st_size;
        }
      }
      if (present) {
        if (static_cast<int>(i) >= joined) t.app->onDisk[i] = true;
        t.done[i] = true;
        t.nDone++;
        t.durOK += dur;
      } else {
        jobs.emplace_back(static_cast<int>(ti), static_cast<int>(i));
      }
    }
  }
  // In playing order across the tracks, so that picture and sound of the
  // same moment come together and the stream plays from the start while
  // the rest comes.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const job& x, const job& y) {
    return tracks[static_cast<std::size_t>(x.first)].cum[static_cast<std::size_t>(x.second)] <
           tracks[static_cast<std::size_t>(y.first)].cum[static_cast<std::size_t>(y.second)];
  });
  return jobs;
}

void hlsRunner::announce(std::vector<track> tracks, const streamChoice& c) {
  int total = 0, present = 0;
  for (const auto& t : tracks) {
    total += static_cast<int>(t.media.segs.size());
    present += t.nDone;
  }
  {
    std::lock_guard lk(mu_);
    tracks_ = std::move(tracks);
  }
  host_->update([&](Download& d) {
    if (!d.HLS) d.HLS = HLSInfo{};
    d.HLS->Variant = c.variant;
    d.HLS->AudioURL = c.audioURL;
    d.HLS->Label = c.label;
    d.HLS->Total = total;
    d.HLS->DoneSeg = present;
    d.FinalURL = c.variant;
    d.Resumable = Resumability::yes;
    d.ContentType = cfg_.Dash ? "application/dash+xml" : "application/vnd.apple.mpegurl";
    if (d.Status == status::Connecting) d.Status = std::string(status::Downloading);
    d.Err.clear();
    d.ErrCode.clear();
  });
}

Error hlsRunner::fetchMissing(const std::vector<job>& jobs) {
  Error early;
  for (auto& t : tracks_)
    if (!early) early = fetchFirstMap(t);
  if (early || ctx_->done()) {
    for (auto& t : tracks_) (void)settleAppend(t);
    return ctx_->done() ? errCanceled() : early;
  }

  {
    std::lock_guard lk(mu_);
    jobDone_.assign(jobs.size(), false);
    firstOpen_ = 0;
  }
  if (!jobs.empty()) {
    std::atomic<std::size_t> next{0};
    int n = std::min<int>(cfg_.MaxConns, static_cast<int>(jobs.size()));
    base::WaitGroup wg;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(n));
    wg.add(n);
    for (int i = 0; i < n; ++i)
      workers.emplace_back([this, &jobs, &next, &wg] {
        work(jobs, next);
        wg.done();
      });
    // The run thread watches the transfers' idle times meanwhile, and makes
    // what was appended safe from a crash of the system.
    while (!wg.waitFor(kIdleGrain)) {
      checkIdle();
      syncPositions();
    }
    for (auto& w : workers) w.join();
  }
  Error settled;
  for (auto& t : tracks_) {
    Error e = settleAppend(t);
    if (!settled) settled = e;
  }

  if (ctx_->done()) return errCanceled();
  if (settled) return settled;
  std::lock_guard lk(mu_);
  return fatal_;
}

void hlsRunner::work(const std::vector<job>& jobs, std::atomic<std::size_t>& next) {
  const std::size_t window = static_cast<std::size_t>(kOrderWindow * std::max(1, cfg_.MaxConns));
  for (;;) {
    if (ctx_->done() || failed()) return;
    std::size_t i = next.fetch_add(1);
    if (i >= jobs.size()) return;
    {
      // Just ahead of the first piece still missing: one that takes long
      // holds the others back rather than leaving a gap behind them.
      std::unique_lock lk(mu_);
      if (!ctx_->waitOn(orderCv_, lk, [&] { return fatal_ || i < firstOpen_ + window; })) return;
      if (fatal_) return;
    }
    fetchJob(jobs[i]);
    {
      std::lock_guard lk(mu_);
      jobDone_[i] = true;
      while (firstOpen_ < jobDone_.size() && jobDone_[firstOpen_]) firstOpen_++;
    }
    orderCv_.notify_all();
  }
}

void hlsRunner::fetchJob(const job& j) {
  const hlsSeg* seg;
  {
    std::lock_guard lk(mu_);
    busy_.insert(j);
    seg = &tracks_[static_cast<std::size_t>(j.first)].media.segs[static_cast<std::size_t>(j.second)];
  }
  active_++;
  struct leave {
    hlsRunner* r;
    job j;
    ~leave() {
      {
        std::lock_guard lk(r->mu_);
        r->busy_.erase(j);
      }
      r->active_--;
    }
  } guard{this, j};

  for (int attempt = 1;; ++attempt) {
    std::int64_t stored = 0, received = 0;
    pieceBuf mem = takeBuf();
    bool inMem = false, keyFailed = false;
    Error e = fetchSeg(j.first, j.second, *seg, stored, received, mem, inMem, keyFailed);
    if (!e) {
      Error h = inMem ? appendPiece(j.first, j.second, std::move(mem)) : pieceStored(j.first, j.second);
      if (!inMem) giveBuf(std::move(mem));
      if (h) {
        live_ -= received;
        std::lock_guard lk(mu_);
        if (!fatal_) fatal_ = h;
        return;
      }
      int sum = 0;
      {
        std::lock_guard lk(mu_);
        track& t = tracks_[static_cast<std::size_t>(j.first)];
        t.done[static_cast<std::size_t>(j.second)] = true;
        t.nDone++;
        t.durOK += t.media.total <= 0 ? 1 : seg->dur;
        t.bytes += stored;
        started_ = true;
        for (const auto& x : tracks_) sum += x.nDone;
      }
      live_ -= received;  // now counted in the track's bytes
      host_->updateIfCurrent([&](Download& d) {
        // Workers report in any order: a count taken earlier may come last.
        if (d.HLS) d.HLS->DoneSeg = std::max(d.HLS->DoneSeg, sum);
        d.Err.clear();
        d.ErrCode.clear();
      });
      host_->wrote();
      return;
    }
    if (ctx_->done() || ErrorCode(e) == code::Canceled) return;
    if (worthRetry(e) && !keyFailed && attempt <= cfg_.MaxRetries) {
      host_->noteRetry(e);
      if (!ctx_->sleepFor(retryDelay(attempt, retryAfterOf(e)))) return;
      continue;
    }
    // Only a full disk, a broken disk or protected content stop for good;
    // anything else may clear up, so the manager's retry may try again.
    const srcError* se = srcOf(e);
    std::string c = se ? se->Code : std::string();
    bool keep = se && se->Fatal && (c == code::Disk || c == code::NoSpace || c == code::DRM);
    {
      std::lock_guard lk(mu_);
      if (!fatal_) fatal_ = withFatal(e, keep);
    }
    orderCv_.notify_all();  // the workers waiting for their turn end too
    return;
  }
}

Error hlsRunner::keyFor(const hlsKey& key, std::array<unsigned char, 16>& out) {
  if (key.uri.empty()) return fatalProto("the playlist names no key");
  std::unique_lock lk(keyMu_);
  keyState& k = keys_[key.uri];  // stays put: map nodes do not move
  if (!ctx_->waitOn(keyCv_, lk, [&] { return !k.fetching; })) return errCanceled();
  if (k.known) {
    if (k.err) return k.err;
    out = k.bytes;
    return {};
  }
  k.fetching = true;
  lk.unlock();

  Error err;
  std::array<unsigned char, 16> bytes{};
  for (int attempt = 1;; ++attempt) {
    fetchedText t = fetchText(ctx_, src_, key.uri, 4096);
    if (!t.err) {
      if (t.body.size() == 16)
        std::copy(t.body.begin(), t.body.end(), bytes.begin());
      else
        err = makeSrcErr({.Code = code::DRM,
                          .Msg = "the key of this video is not available (protected content)",
                          .Fatal = true});
      break;
    }
    if (ctx_->done()) {
      err = errCanceled();
      break;
    }
    if (!worthRetry(t.err) || attempt > cfg_.MaxRetries) {
      err = t.err;
      break;
    }
    host_->noteRetry(t.err);
    if (!ctx_->sleepFor(retryDelay(attempt, retryAfterOf(t.err)))) {
      err = errCanceled();
      break;
    }
  }

  lk.lock();
  k.fetching = false;
  // A stopped run leaves the key unknown; any other outcome is kept.
  if (ErrorCode(err) != code::Canceled) {
    k.known = true;
    k.err = err;
    k.bytes = bytes;
  }
  lk.unlock();
  keyCv_.notify_all();
  if (err) return err;
  out = bytes;
  return {};
}

std::shared_ptr<hlsRunner::idleSlot> hlsRunner::watch(base::Ctx ctx) {
  auto s = std::make_shared<idleSlot>();
  s->ctx = std::move(ctx);
  std::lock_guard lk(slotMu_);
  slots_.push_back(s);
  return s;
}

void hlsRunner::checkIdle() {
  std::vector<std::shared_ptr<idleSlot>> due;
  {
    std::lock_guard lk(slotMu_);
    std::int64_t now = base::steadyNs();
    std::erase_if(slots_, [&](const std::weak_ptr<idleSlot>& w) {
      auto s = w.lock();
      if (!s) return true;
      std::int64_t dl = s->deadline.load();
      if (dl != 0 && dl <= now && !s->fired.exchange(true)) due.push_back(s);
      return false;
    });
  }
  for (auto& s : due) s->ctx->cancel();  // outside the leaf lock: cancel runs callbacks
}

Error hlsRunner::fetchSeg(int ti, int idx, const hlsSeg& seg, std::int64_t& stored, std::int64_t& received,
                         pieceBuf& mem, bool& inMem, bool& keyFailed) {
  const track& t = tracks_[static_cast<std::size_t>(ti)];  // its paths and playlist do not change
  const std::string path = segPath(t, idx), tmp = path + ".tmp";

  // Where the piece's bytes go: memory for the appender, or its file once it
  // grows past what memory should hold.
  int fd = -1;
  bool toFile = false;
  // From memory to the file once the piece grows past what memory should hold.
  auto toDisk = [&]() -> Error {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return diskErrno("cannot create a file", errno);
    toFile = true;
    Error e = writeFully(fd, mem.p.get(), mem.n);
    mem.n = 0;
    return e ? diskErr("cannot write the file", e) : Error();
  };
  auto put = [&](const char* p, std::size_t n) -> Error {
    if (!toFile && mem.n + n <= kMaxMemPiece) {
      mem.append(p, n);
      return {};
    }
    if (!toFile)
      if (Error e = toDisk()) return e;
    Error e = writeFully(fd, p, n);
    return e ? diskErr("cannot write the file", e) : Error();
  };

  std::unique_ptr<cbcWriter> dec;
  if (seg.key) {
    std::array<unsigned char, 16> key{};
    if (Error e = keyFor(*seg.key, key)) {
      keyFailed = true;
      return e;
    }
    std::array<unsigned char, 16> iv{};
    if (seg.key->iv) {
      iv = *seg.key->iv;
    } else {
      auto s = static_cast<std::uint64_t>(seg.seq);
      for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<unsigned char>(s >> (8 * i));
    }
    dec = std::make_unique<cbcWriter>(key, iv, put);
    if (!dec->valid()) return fatalProto("invalid key");
  }

  base::Ctx ctx = base::Context::withCancel(ctx_);
  auto slot = watch(ctx);
  slot->arm(cfg_.Idle);
  httpSource src(sourceFor(src_, seg.url));
  bool ranged = seg.n >= 0;
  openResult r = ranged ? src.open(ctx, seg.off, seg.off + seg.n) : src.open(ctx, 0, 0);
  if (r.Err || !r.Body) {
    if (r.Body) r.Body->close();
    if (ctx_->done()) return errCanceled();
    if (slot->fired.load()) return errNoAnswer();
    return asSrcErr(r.Err ? r.Err : errEndedEarly());
  }
  struct closer {
    bodyStream* b;
    ~closer() { b->close(); }
  } closeBody{r.Body.get()};
  if (ranged && seg.off >= 1 && !r.Meta.RangeOK)
    return fatalProto("the server ignores the byte ranges this stream needs");

  std::int64_t expect = ranged ? seg.n : r.Meta.Total;
  if (expect > static_cast<std::int64_t>(kMaxMemPiece)) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return diskErrno("cannot create a file", errno);
    toFile = true;
  } else if (expect > 0) {
    mem.reserve(static_cast<std::size_t>(expect));
  }
  mem.n = 0;
  std::int64_t got = 0;
  auto fail = [&](Error e) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
    fd = -1;
    mem.n = 0;
    live_ -= got;
    return e;
  };

  std::unique_ptr<char[]> buf(new char[kPiece]);  // for decryption, files and limited rates
  Error readErr;
  readPace pace;  // unlimited reads wait for bytes to gather
  for (;;) {
    std::size_t want = kPiece;
    std::int64_t ownRate = host_->ownLimiter().Rate(), allRate = host_->allLimiter().Rate();
    if (ownRate > 0 || allRate > 0) want = chunkLimitFor(want, ownRate, allRate);
    // Clear pieces headed for memory are read straight into it, in big reads.
    bool direct = !dec && !toFile && (ownRate <= 0 && allRate <= 0) && mem.n + kBigRead <= kMaxMemPiece;
    if (direct) want = kBigRead;
    if (ranged) want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), seg.n - got));
    if (want == 0) break;
    char* dst = direct ? mem.tail(want) : buf.get();
    auto n = r.Body->read(dst, want);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    auto k = static_cast<std::int64_t>(*n);
    if (ownRate > 0 || allRate > 0) {
      slot->disarm();
      if (host_->ownLimiter().Wait(*ctx, k) || host_->allLimiter().Wait(*ctx, k)) return fail(errCanceled());
    }
    slot->arm(cfg_.Idle);
    if (direct) mem.n += *n;
    else if (Error we = dec ? dec->write(buf.get(), *n) : put(buf.get(), *n)) return fail(we);
    got += k;
    live_ += k;
    if (ownRate <= 0 && allRate <= 0 &&
        !pace.after(*r.Body, ctx, *n, expect > 0 ? expect - got : -1, direct ? kBigRead : kPiece))
      return fail(errCanceled());
  }
  if (readErr) {
    if (ctx_->done()) return fail(errCanceled());
    if (slot->fired.load()) return fail(makeSrcErr({.Code = code::Timeout, .Msg = "the connection stalled"}));
    return fail(asSrcErr(readErr));
  }
  slot->disarm();
  if (ranged && got < seg.n) return fail(errEndedEarly());
  if (!ranged && !r.Meta.Encoded && r.Meta.Total > 0 && r.Meta.Total != got) return fail(errEndedEarly());
  if (got == 0) return fail(makeSrcErr({.Code = code::Proto, .Msg = "the server sent an empty piece"}));
  if (dec) {
    if (Error e = dec->finish()) {
      if (srcOf(e)) return fail(e);
      return fail(makeSrcErr({.Code = code::Proto, .Msg = "a piece could not be decrypted: " + e.message()}));
    }
  }
  received = got;
  if (!toFile) {
    stored = static_cast<std::int64_t>(mem.n);
    inMem = true;
    return {};
  }
  int cfd = fd;
  fd = -1;
  if (::close(cfd) != 0) {
    int en = errno;
    ::unlink(tmp.c_str());
    live_ -= got;
    return diskErrno("cannot write the file", en);
  }
  if (Error e = renameRetry(tmp, path)) {
    ::unlink(tmp.c_str());
    live_ -= got;
    return diskErr("cannot store a piece", e);
  }
  struct stat st {};
  stored = ::stat(path.c_str(), &st) == 0 ? st.st_size : got;
  return {};
}

// ---- what the manager reads ----

std::pair<std::int64_t, std::int64_t> hlsRunner::progress() {
  std::lock_guard lk(mu_);
  if (finalSize_ >= 0) return {finalSize_, finalSize_};
  std::int64_t bytes = 0;
  double ok = 0, dur = 0;
  for (const auto& t : tracks_) {
    bytes += t.bytes;
    ok += t.durOK;
    dur += t.totalDur;
  }
  if (!phase_.empty()) return {bytes, bytes};
  std::int64_t done = bytes + live_.load();
  if (ok <= 0 || dur <= 0) return {done, -1};
  auto total = static_cast<std::int64_t>(static_cast<double>(bytes) / ok * dur);
  return {done, std::max(total, done)};
}

std::vector<SegView> hlsRunner::detail() {
  std::int64_t total = progress().second;
  std::lock_guard lk(mu_);
  std::vector<SegView> out;
  if (tracks_.empty() || total <= 0) return out;
  if (!phase_.empty()) {
    out.push_back({0, total, total, true, phase_});
    return out;
  }
  const track& t = tracks_.front();
  if (t.totalDur <= 0) return out;
  std::size_t n = t.done.size();
  auto at = [&](std::size_t i) {
    if (i >= n) return total;
    return static_cast<std::int64_t>(t.cum[i] / t.totalDur * static_cast<double>(total));
  };
  auto stateOf = [&](std::size_t i) -> const char* {
    if (t.done[i]) return "done";
    if (busy_.count({0, static_cast<int>(i)})) return "receiving";
    return "waiting";
  };
  for (std::size_t i = 0; i < n;) {
    const char* st = stateOf(i);
    std::size_t j = i + 1;
    if (std::string_view(st) != "receiving")
      while (j < n && std::string_view(stateOf(j)) == st) j++;
    std::int64_t s = at(i), e = at(j);
    SegView v;
    v.Start = s;
    v.End = e;
    v.State = st;
    if (v.State == "done") v.Recv = e;
    else if (v.State == "receiving") {
      v.Recv = s + (e - s) / 2;
      v.Busy = true;
    } else {
      v.Recv = s;
    }
    out.push_back(std::move(v));
    i = j;
  }
  return out;
}

}  // namespace vtl::hls
