// segRunner: the supervision loop, segment taking and splitting, the
// connection workers with their write path, retries and back-off.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "internal/engine/segrun.hpp"
#include "internal/engine/segrun_impl.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/readpace.hpp"

namespace vtl::engine {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using base::Error;
namespace code = model::code;
using model::ErrorCode;
using model::Resumability;
using model::asSrcErr;
using model::diskErr;
using model::errCanceled;
using model::errChanged;
using model::errEndedEarly;
using model::errIgnoredResume;
using model::errKeepsCutting;
using model::errNoAnswer;
using model::makeSrcErr;
using model::srcError;
using model::srcOf;
using net::readPace;
using source::openResult;

namespace {

constexpr milliseconds kTick{200};
constexpr milliseconds kProbeAlone{5};
// A connection's pace counts once it has carried bytes for this long.
constexpr double kPaceAfter = 0.4;
// An answer's wait before any was measured, and the least time a split must
// save (seconds).
constexpr double kDefaultWait = 0.1;
constexpr double kLeastGain = 0.02;
// An owner silent this long (seconds) has stopped, whatever its pace was.
constexpr double kStalledAfter = 1.0;

}  // namespace

bool segRunner::sleepCtx(const base::Ctx& ctx, milliseconds d) {
  if (d <= milliseconds::zero()) return !ctx->done();
  return ctx->sleepFor(d);
}

milliseconds segRunner::backoff(int n, milliseconds least) const { return retry::connDelay(cfg_.RetryBase, n, least); }

void segRunner::setFatalLocked(const Error& err) {
  if (!fatal_) fatal_ = err;
  segmentEndedLocked();
}

void segRunner::segmentEndedLocked() {
  tailGen_++;
  tailCv_.notify_all();
}

void segRunner::claimLocked(rseg& s, base::SteadyTime now) {
  s.busy = true;
  s.began = s.lastAt = now;
  s.got = 0;
  s.state = segstate::Connecting;
}

void segRunner::releaseLocked(rseg& s) {
  s.busy = false;
  s.state = s.complete() ? segstate::Done : segstate::Waiting;
}

bool segRunner::othersWorkingLocked(const worker& w, bool countData) const {
  for (const auto& [id, o] : workers_) {
    if (id == w.id) continue;
    if (o->connected.load() || (countData && o->gotData.load())) return true;
  }
  return false;
}

// ---- supervision ----

void segRunner::loop() {
  // The probe's connection alone for a moment: a small file on a fast server
  // is done before another connection could bring a byte, and splitting it
  // would only cost requests, threads and buffers.
  auto graceEnd = std::chrono::steady_clock::now() + kProbeAlone;
  for (;;) {
    int act, back;
    std::vector<std::shared_ptr<worker>> ended;
    bool grace = std::chrono::steady_clock::now() < graceEnd;
    {
      std::lock_guard lk(mu_);
      if (fatal_ || restart_) {
        for (auto& [id, w] : workers_) w->ctx->cancel();
      } else if (!ctx_->done() && !(grace && probeAlone_)) {
        spawnLocked();
      }
      act = active_;
      ended.swap(ended_);
      back = std::exchange(slotsBack_, 0);
    }
    cutAnswers();
    // Outside mu_: a slot given back may start another download.
    for (; back > 0; --back) cfg_.Budget->release();
    for (auto& w : ended)
      if (w->th) w->th->wait();
    if (act == 0) return;
    // After a stop the loop keeps ticking until the last worker is gone.
    auto wait = grace ? std::chrono::duration_cast<milliseconds>(graceEnd - std::chrono::steady_clock::now()) +
                            milliseconds(1)
                      : kTick;
    auto tick = base::Context::withTimeout(ctx_->done() ? base::Context::background() : ctx_, wait);
    exitCh_.wait(*tick);
  }
}

void segRunner::spawnLocked() {
  while (active_ < allowed_ && !(resumable_ == Resumability::unknown && active_ >= 2)) {
    segPtr s = acquireLocked(true);
    if (!s) return;
    // The first connection uses the run's slot; each further one needs a
    // free slot of the shared budget, and none while a download waits. (A
    // segment split off for it stays in the plan for a later worker.)
    bool extra = active_ > 0 && cfg_.Budget;
    if (extra && !cfg_.Budget->tryTake()) {
      releaseLocked(*s);
      return;
    }
    startWorkerLocked(s, nullptr, extra);
  }
}

void segRunner::startWorkerLocked(const segPtr& s, attemptPtr a, bool slot) {
  auto w = std::make_shared<worker>();
  w->id = ++nextID_;
  w->ctx = base::Context::withCancel(ctx_);
  w->connected = a != nullptr;
  w->slot = slot;
  w->seg = s;
  workers_[w->id] = w;
  active_++;
  try {
    auto held = std::make_shared<attemptPtr>(std::move(a));  // the thread's function must be copyable
    w->th = base::runThread([this, w, s, held] { work(w, s, std::move(*held)); });
  } catch (const std::system_error& e) {
    workers_.erase(w->id);
    active_--;
    releaseLocked(*s);
    if (slot) slotsBack_++;  // given back by the loop, outside mu_
    if (active_ == 0)
      setFatalLocked(
          makeSrcErr({.Code = code::Internal, .Msg = std::string("cannot start a connection: ") + e.what()}));
  }
}

segRunner::segPtr segRunner::acquireLocked(bool fresh, double pace) {
  auto now = std::chrono::steady_clock::now();
  // A reader waits there: before anything else.
  if (segPtr w = std::exchange(wanted_, nullptr)) {
    if (!w->busy && !w->dead && !w->orphan && !w->complete() &&
        std::find(segs_.begin(), segs_.end(), w) != segs_.end()) {
      claimLocked(*w, now);
      return w;
    }
  }
  for (auto& s : segs_) {
    if (s->busy || s->dead || s->orphan || s->complete()) continue;
    claimLocked(*s, now);
    return s;
  }
  if (resumable_ == Resumability::no || size_ <= 0) return nullptr;
  if (sequential_.load(std::memory_order_relaxed))
    if (segPtr n = splitFrontLocked(now)) return n;

  // What a connection brings: the mean pace of those that show one.
  double paceSum = 0;
  int paced = 0;
  for (const auto& s : segs_) {
    double secs = std::chrono::duration<double>(now - s->began).count();
    if (s->busy && s->got > 0 && secs > kPaceAfter) {
      paceSum += static_cast<double>(s->got) / secs;
      paced++;
    }
  }
  double takerRate = !fresh && pace > 0 ? pace : paced > 0 ? paceSum / paced : 0;

  int best = -1;
  std::int64_t bestAt = 0;
  double bestScore = 0;
  for (size_t i = 0; i < segs_.size(); i++) {
    std::int64_t at = 0;
    double score = 0;
    if (!splitPointLocked(i, fresh, takerRate, at, score)) continue;
    if (best < 0 || score > bestScore) {
      best = static_cast<int>(i);
      bestAt = at;
      bestScore = score;
    }
  }
  if (best < 0) return nullptr;
  rseg& old = *segs_[best];
  auto n = std::make_shared<rseg>();
  n->start = n->recv = n->pos = bestAt;
  n->end = old.end;
  claimLocked(*n, now);
  old.end = bestAt;
  // All of the rest taken: the old answer brings nothing more it may keep.
  if (bestAt <= old.recv && old.answer) cuts_.push_back(old.answer);
  segs_.insert(segs_.begin() + best + 1, n);
  return n;
}

bool segRunner::tailLeftLocked() const {
  if (resumable_ == Resumability::no || size_ <= 0) return false;
  for (const auto& s : segs_)
    if (s->busy && !s->orphan && s->end >= 0 && s->recv < s->end) return true;
  return false;
}

void segRunner::cutAnswers() {
  std::vector<base::Ctx> cuts;
  {
    std::lock_guard lk(mu_);
    cuts.swap(cuts_);
  }
  for (auto& c : cuts) c->cancel();
}

bool segRunner::splitPointLocked(size_t i, bool fresh, double takerRate, std::int64_t& at, double& score) const {
  const rseg& s = *segs_[i];
  if (!s.busy || s.end < 0 || s.orphan) return false;
  std::int64_t left = s.end - s.recv;
  auto now = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(now - s.began).count();
  bool paced = secs > kPaceAfter && s.got > 0;
  if (!paced) {
    // Its pace is not known yet (the first splits of a run): halves of the
    // largest remainder, none under the floor of a new segment.
    if (left < kMinSplit) return false;
    at = (s.recv + left / 2) / kSplitAlign * kSplitAlign;
    score = takerRate > 0 ? static_cast<double>(left) / takerRate : static_cast<double>(left);
    return at > s.recv && at < s.end;
  }
  // A new connection gets a new segment of at least the floor; one whose
  // answer just ended may take over less of a slow one's end.
  double wait = openSecs_ > 0 ? openSecs_ : kDefaultWait;
  if (fresh) wait *= 2;  // the connection and, over TLS, its handshake first
  double own = static_cast<double>(s.got) / secs;
  double taker = takerRate > 0 ? takerRate : own;
  // An owner that brought nothing for a while has stopped: all of the rest,
  // however little, goes to the taker (its answer is cut).
  double silent = std::chrono::duration<double>(now - s.lastAt).count();
  if (left > 0 && silent >= std::max(kStalledAfter, 4 * wait) && (!fresh || left >= kMinSplit)) {
    at = s.recv;
    score = 1e9;  // before any that still moves
    return true;
  }
  if (left < (fresh ? kMinSplit : kMinTake)) return false;
  // Its owner would need `alone` seconds more. A taker starts after one
  // answer's wait (a new connection's too) and brings the others' pace: the
  // owner keeps what it finishes just when the taker finishes the rest.
  double alone = static_cast<double>(left) / own;
  double keep = own * (wait + static_cast<double>(left) / taker) / (1 + own / taker);
  std::int64_t point = (s.recv + static_cast<std::int64_t>(keep)) / kSplitAlign * kSplitAlign;
  // An owner that all but stopped keeps nothing: the taker brings all the
  // rest, from where the owner is, and the owner's answer is cut.
  if (point <= s.recv) point = s.recv;
  if (point >= s.end || s.end - point < kMinTake / 2) return false;
  double gain = alone - static_cast<double>(point - s.recv) / own;
  // Only when it saves a good share of a request's cost: each split is one
  // more request (and over HTTP/1.1 the owner's connection, cut at its new end).
  if (gain < std::max(wait / 4, kLeastGain)) return false;
  at = point;
  score = alone;  // the slowest end first
  return true;
}

segRunner::segPtr segRunner::splitAtLocked(std::size_t i, std::int64_t at) {
  rseg& old = *segs_[i];
  auto n = std::make_shared<rseg>();
  n->start = n->recv = n->pos = at;
  n->end = old.end;
  old.end = at;
  segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, n);
  return n;
}

std::int64_t segRunner::seqWindowLocked(base::SteadyTime now) const {
  double rate = 0;
  int n = 0;
  std::int64_t left = 0;
  for (const auto& s : segs_) {
    if (s->end >= 0 && s->end > s->recv) left += s->end - s->recv;
    if (!s->busy || s->got <= 0) continue;
    double secs = std::chrono::duration<double>(now - s->began).count();
    if (secs < 0.4) continue;
    rate += static_cast<double>(s->got) / secs;
    n++;
  }
  double w = static_cast<double>(kSeqFirstWindow);
  if (n > 0) {
    // A window lasts a few seconds, and at least forty times the wait for a
    // request's first byte, so the requests cost a few percent at most.
    double secs = std::chrono::duration<double>(kSeqWindowTime).count();
    secs = std::max(secs, kSeqRequestsPerWait * static_cast<double>(firstByteNs_) / 1e9);
    w = rate / n * secs;
  }
  // Near the end a window is no more than half a connection's share of what
  // is left, so the connections end together instead of one finishing a
  // long window alone.
  if (allowed_ > 0) w = std::min(w, static_cast<double>(left) / (2.0 * allowed_));
  if (w < static_cast<double>(kMinSplit)) return kMinSplit;
  if (w > static_cast<double>(std::int64_t{1} << 40)) return std::int64_t{1} << 40;
  return static_cast<std::int64_t>(w);
}

segRunner::segPtr segRunner::splitFrontLocked(base::SteadyTime now) {
  std::int64_t w = seqWindowLocked(now);
  for (std::size_t i = 0; i < segs_.size(); i++) {
    const rseg& s = *segs_[i];
    if (!s.busy || s.end < 0 || s.orphan) continue;
    if (s.end - s.recv < w + kMinSplit) continue;
    std::int64_t at = (s.recv + w + kSplitAlign - 1) / kSplitAlign * kSplitAlign;
    if (at <= s.recv || at >= s.end) continue;
    segPtr n = splitAtLocked(i, at);
    claimLocked(*n, now);
    return n;
  }
  return nullptr;
}

void segRunner::want(std::int64_t off) {
  std::shared_ptr<worker> moved;
  {
    std::lock_guard lk(mu_);
    if (off < 0 || segs_.empty() || resumable_ == Resumability::no || size_ <= 0 || off >= size_ || fatal_ || restart_ ||
        ctx_->done())
      return;
    std::size_t i = 0;
    while (i < segs_.size() && !(segs_[i]->start <= off && off < segs_[i]->end)) i++;
    if (i == segs_.size()) return;
    rseg& s = *segs_[i];
    if (s.recv > off || s.dead || s.orphan) return;  // there already, or given up
    auto now = std::chrono::steady_clock::now();
    std::int64_t reach = kMinSplit;
    double secs = std::chrono::duration<double>(now - s.began).count();
    if (s.busy && secs > 0.4 && s.got > 0)
      reach = std::max(reach, static_cast<std::int64_t>(static_cast<double>(s.got) / secs *
                                                       std::chrono::duration<double>(kWantReach).count()));
    if (s.busy && off - s.recv < reach) return;  // its connection is about to get there
    segPtr target = segs_[i];
    std::int64_t at = off / kSplitAlign * kSplitAlign;
    if (at > s.recv && (s.busy || at - s.recv >= kMinSplit)) target = splitAtLocked(i, at);
    if (target->busy) return;
    wanted_ = target;
    probeAlone_ = false;  // a reader waits: no moment of the probe's connection alone
    if (active_ < allowed_) {
      exitCh_.post();  // the loop starts a connection for it now
      return;
    }
    // Every connection is busy: the one furthest back in the file (that is
    // getting bytes) leaves the rest of its range to others and comes here.
    std::shared_ptr<worker> victim;
    std::int64_t furthest = -1;
    for (const auto& [id, w] : workers_) {
      const segPtr& v = w->seg;
      if (!v || !v->busy || v == target || v->got <= 0 || v->end < 0 || v->complete()) continue;
      if (v->start > furthest) {
        furthest = v->start;
        victim = w;
      }
    }
    if (!victim) return;
    rseg& v = *victim->seg;
    auto it = std::find(segs_.begin(), segs_.end(), victim->seg);
    if (it == segs_.end()) return;
    if (v.recv < v.end) splitAtLocked(static_cast<std::size_t>(it - segs_.begin()), v.recv);
    moved = victim;
  }
  // Its request ends now (what it holds is written first); the loop starts
  // another connection, which takes the wanted range.
  moved->ctx->cancel();
}

// ---- one worker ----

void segRunner::work(const std::shared_ptr<worker>& w, segPtr s, attemptPtr a) {
  char* buf = takeSegBuffer();
  std::shared_ptr<partFile> f;
  {
    std::lock_guard lk(mu_);
    f = file_;
  }
  double pace = 0;  // of its last segment
  for (;;) {
    if (!s) {
      std::unique_lock lk(mu_);
      for (;;) {
        if (fatal_ || restart_ || w->ctx->done()) break;
        s = acquireLocked(false, pace);
        w->seg = s;
        // Nothing worth taking now, but another may yet slow down at its
        // end: this connection stays at hand (until a segment ends, or a
        // tick shows the paces anew) instead of leaving that one to finish
        // alone.
        if (s || !tailLeftLocked()) break;
        std::uint64_t seen = tailGen_;
        w->ctx->waitOn(tailCv_, lk, kTick, [&] { return tailGen_ != seen || fatal_ || restart_; });
      }
      lk.unlock();
      cutAnswers();
      if (!s) break;
    }
    // A request opened before the worker (the probe's) ends with it too.
    base::Context::CallbackHandle link;
    if (a && a->ctx) link = w->ctx->onCancel([c = a->ctx] { c->cancel(); });
    bool next = fetch(*w, s, std::move(a), buf, f);
    link.reset();
    a.reset();
    if (next) {
      std::lock_guard lk(mu_);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->began).count();
      if (secs > 0 && s->got > 0) pace = static_cast<double>(s->got) / secs;
    }
    s.reset();
    if (!next) break;
  }
  f.reset();
  giveSegBuffer(buf);
  w->ctx->cancel();
  {
    std::lock_guard lk(mu_);
    w->seg.reset();
    workers_.erase(w->id);
    active_--;
    ended_.push_back(w);
    segmentEndedLocked();
  }
  if (w->slot) cfg_.Budget->release();  // may start a waiting download
  exitCh_.post();
}

bool segRunner::fetch(worker& w, const segPtr& s, attemptPtr a, char* buf, const std::shared_ptr<partFile>& f) {
  auto drop = [&] {
    if (a) a->close();
    a.reset();
  };
  for (;;) {
    if (w.ctx->done()) {
      drop();
      std::lock_guard lk(mu_);
      releaseLocked(*s);
      return false;
    }
    std::int64_t from, to;
    {
      std::unique_lock lk(mu_);
      if (s->orphan || fatal_ || restart_) {
        releaseLocked(*s);
        lk.unlock();
        drop();
        return false;
      }
      if (s->complete()) {
        s->state = segstate::Done;
        s->busy = false;
        segmentEndedLocked();
        lk.unlock();
        drop();
        return true;
      }
      // Without ranges a new connection can only start from the beginning,
      // and a link that keeps cutting it is given up after a few of those.
      if (resumable_ == Resumability::no && !a && s->recv > s->start) {
        if (zeroStarts_ >= std::min(cfg_.MaxRetries, kMaxZeroStarts)) {
          setFatalLocked(errKeepsCutting(zeroStarts_));
          releaseLocked(*s);
          lk.unlock();
          drop();
          return false;
        }
        zeroStarts_++;
        s->recv = s->pos = s->start;
      }
      from = s->recv;
      to = (resumable_ == Resumability::no || size_ < 1) ? -1 : s->end;
      s->state = segstate::Connecting;
    }

    if (!a) {
      opened r = openAttempt(w.ctx, from, to);
      if (!r.a) {
        if (ErrorCode(r.err) == code::Canceled || w.ctx->done()) {
          std::lock_guard lk(mu_);
          releaseLocked(*s);
          return false;
        }
        if (onOpenError(w, s, r.err)) continue;
        return false;
      }
      a = std::move(r.a);
    }
    w.connected = true;
    {
      std::lock_guard lk(mu_);
      everOK_ = true;
      softDenied_ = 0;
    }

    verdict v = checkMeta(w, s, from, a->meta);
    while (v == verdict::settle) {
      w.connected = false;
      v = settleContent(w, s, *a);
      if (v == verdict::proceed) {
        w.connected = true;
        v = checkMeta(w, s, from, a->meta);
      }
    }
    if (v == verdict::overlap) {
      w.connected = false;
      v = checkOverlap(w, s, *a);
      w.connected = v == verdict::proceed;
    }
    switch (v) {
      case verdict::stop:  // the check released the segment
        w.connected = false;
        drop();
        return false;
      case verdict::reopen:
      case verdict::retry:
        w.connected = false;
        drop();
        continue;
      case verdict::ignoredResume:
        w.connected = false;
        drop();
        if (onOpenError(w, s, errIgnoredResume())) continue;
        return false;
      case verdict::proceed:
      case verdict::settle:
      case verdict::overlap:
        break;
    }

    std::size_t filled = 0;
    {
      std::lock_guard lk(mu_);
      s->answer = a->ctx;
    }
    Error err = readBody(w, s, *a, buf, filled, f);
    {
      std::lock_guard lk(mu_);
      s->answer.reset();
    }
    w.connected = false;
    drop();
    if (filled > 0) {
      bool orphan;
      {
        std::lock_guard lk(mu_);
        orphan = s->orphan;
      }
      if (!orphan) {
        if (Error we = writeOut(s, buf, filled, f)) {
          std::lock_guard lk(mu_);
          setFatalLocked(we);
          releaseLocked(*s);
          return false;
        }
      }
    }
    if (!err) continue;
    const srcError* se = srcOf(err);
    if (se && se->Fatal) {
      std::lock_guard lk(mu_);
      setFatalLocked(err);
      releaseLocked(*s);
      return false;
    }
    if (w.ctx->done() || ErrorCode(err) == code::Canceled) {
      std::lock_guard lk(mu_);
      releaseLocked(*s);
      return false;
    }
    if (onReadError(w, s, err)) continue;
    return false;
  }
}

Error segRunner::writeOut(const segPtr& s, const char* buf, std::size_t& filled, const std::shared_ptr<partFile>& f) {
  if (filled == 0) return {};
  std::int64_t at;
  {
    std::lock_guard lk(mu_);
    at = s->pos;
  }
  Error e;
  if (f) {
    {
      std::lock_guard wl(f->writeMu);
      // Looked at before each write: a write past a cut would quietly grow
      // the file back to its length, over zeros.
      if (Error lost = f->intact(false)) {
        partLost_ = true;
        filled = 0;
        return lost;
      }
      e = pwriteAll(f->fd, buf, filled, at);
      if (!e) {
        std::int64_t end = at + static_cast<std::int64_t>(filled);
        if (f->extent.load(std::memory_order_relaxed) < end) f->extent.store(end, std::memory_order_relaxed);
      }
    }
    if (!e) f->startWriteback(at, static_cast<std::int64_t>(filled));
  } else {
    e = Error::make("the part file is closed");
  }
  if (e) {
    filled = 0;
    return diskErr("cannot write the file", e);
  }
  {
    std::lock_guard lk(mu_);
    s->pos = at + static_cast<std::int64_t>(filled);
  }
  filled = 0;
  host_->wrote();
  return {};
}

Error segRunner::readBody(worker& w, const segPtr& s, attempt& a, char* buf, std::size_t& filled,
                          const std::shared_ptr<partFile>& f) {
  timerSlot& idle = *a.slot;
  idle.arm(cfg_.Idle);
  Error readErr;
  readPace pace;  // unlimited reads wait for bytes to gather
  std::chrono::steady_clock::time_point heldSince{};  // when the buffer's first bytes came
  for (;;) {
    std::int64_t ownRate = host_->ownLimiter().Rate(), allRate = host_->allLimiter().Rate();
    std::size_t want = chunkLimitFor(kSegBufSize - filled, ownRate, allRate);
    // Bytes in the buffer wait for the next ones at most kHoldMax.
    bool waited = false;
    auto held = filled > 0 ? kHoldMax - std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - heldSince)
                           : milliseconds::zero();
    auto r = filled == 0 ? a.body->read(buf + filled, want)
                         : a.body->readWithin(buf + filled, want, std::max(held, milliseconds(1)), waited);
    if (!r) {
      readErr = r.error();
      break;
    }
    if (waited) {
      if (Error e = writeOut(s, buf, filled, f)) return e;
      continue;
    }
    std::size_t n = *r;
    if (n == 0) {
      std::lock_guard lk(mu_);
      if (s->end < 0) {
        s->end = s->recv;
        size_ = s->recv;
      }
      // An answer to a range short of the segment's end ends there; the
      // segment goes on with the next request.
      if (s->recv < s->end && !(a.to > 0 && s->recv >= a.to)) return errEndedEarly();
      return {};
    }
    idle.arm(cfg_.Idle);
    std::int64_t k = static_cast<std::int64_t>(n);
    bool finished, atFileEnd;
    std::int64_t left;
    {
      std::lock_guard lk(mu_);
      if (s->orphan) return errCanceled();
      if (s->end >= 0) k = std::clamp<std::int64_t>(s->end - s->recv, 0, k);  // the end may have moved down
      else if (sizeCap_ >= 0 && s->recv + k > sizeCap_) return sizeCapErrorLocked();
      if (s->got == 0 && k > 0) {
        // How long a request waits for its first byte, smoothed.
        std::int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - s->began).count();
        firstByteNs_ = firstByteNs_ == 0 ? wait : (firstByteNs_ * 3 + wait) / 4;
      }
      s->recv += k;
      s->got += k;
      if (k > 0) s->lastAt = std::chrono::steady_clock::now();
      // Arriving bytes end a run of failures, except where each failure
      // starts the file over from byte 0 (no ranges): there every failure
      // counts, or a link that keeps dropping would be retried for ever.
      if (resumable_ != Resumability::no) s->fails = 0;
      s->state = segstate::Receiving;
      finished = s->end >= 0 && s->recv >= s->end;
      atFileEnd = finished && s->end == size_;
      // Due on this answer: a range asked short of the segment's end ends
      // there (a wake-up threshold past it would wait for bytes never sent).
      std::int64_t due = s->end >= 0 && a.to > 0 ? std::min(s->end, a.to) : s->end;
      left = due >= 0 ? due - s->recv : -1;
    }
    if (k > 0) {
      if (!w.gotData.load(std::memory_order_relaxed)) w.gotData = true;
      if (!progressed_.load(std::memory_order_relaxed)) progressed_ = true;
      if (waitShown_.load(std::memory_order_relaxed)) showFlowing();
    }
    if (filled == 0 && k > 0) heldSince = std::chrono::steady_clock::now();
    filled += static_cast<std::size_t>(k);
    // Written when the buffer is full, the segment done, a check asks for
    // it, or its oldest bytes have waited long enough (and the run's first
    // bytes at once): what arrived is on disk soon, not when 512 KiB are in.
    if (filled == kSegBufSize || finished || (filled >= kEarlyFlush && flushSoon_.load(std::memory_order_relaxed)) ||
        (filled > 0 && (!wroteAny_.load(std::memory_order_relaxed) ||
                        std::chrono::steady_clock::now() - heldSince >= kHoldMax))) {
      if (Error e = writeOut(s, buf, filled, f)) return e;
      if (!wroteAny_.load(std::memory_order_relaxed)) wroteAny_ = true;
    }
    if (finished) {
      // The file's last byte: the answer must end here as well (an FTP
      // server may deliver more than the size it gave).
      if (atFileEnd) {
        auto more = a.body->read(buf, 1);
        if (!more) {
          const srcError* se = srcOf(more.error());
          if (se && se->Fatal && (se->Code == code::Proto || se->Code == code::Changed)) return more.error();
        } else if (*more > 0) {
          return errChanged("more data than its size said");
        }
      }
      return {};
    }
    if (k > 0 && (ownRate > 0 || allRate > 0)) {
      idle.disarm();
      if (host_->ownLimiter().Wait(*w.ctx, k) || host_->allLimiter().Wait(*w.ctx, k)) return errCanceled();
      idle.arm(cfg_.Idle);
    } else if (!pace.after(*a.body, w.ctx, n, left, kSegBufSize - filled)) {
      return errCanceled();
    }
  }
  {
    // Another connection took over all the rest and cut this answer.
    std::lock_guard lk(mu_);
    if (s->complete() && !w.ctx->done()) return {};
  }
  // What the body itself found wrong with the answer (a length it broke, an
  // inflation without end) no retry mends; a failing connection may.
  if (const srcError* se = srcOf(readErr);
      se && se->Fatal && (se->Code == code::Proto || se->Code == code::Changed) && !w.ctx->done())
    return readErr;
  return readFailure(w, idle.fired.load(), false, readErr);
}

segRunner::opened segRunner::openAttempt(const base::Ctx& ctx, std::int64_t from, std::int64_t to) {
  auto a = std::make_unique<attempt>();
  a->ctx = base::Context::withCancel(ctx);
  a->dog = dog_.get();
  a->slot = dog_->add(a->ctx);
  a->slot->arm(cfg_.ConnectTimeout);
  a->to = to > 0 ? to : -1;
  auto began = std::chrono::steady_clock::now();
  openResult r = src_->open(a->ctx, from, to);
  a->slot->disarm();
  if (!r.Err && r.Body) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard lk(mu_);
    openSecs_ = openSecs_ > 0 ? (3 * openSecs_ + secs) / 4 : secs;
  }
  bool fired = a->slot->fired.load();
  if (r.Err || !r.Body || fired) {
    if (r.Body) r.Body->close();
    a->close();
    if (ctx->done()) return {nullptr, errCanceled()};
    if (fired) return {nullptr, errNoAnswer()};
    Error e = r.Err ? asSrcErr(r.Err) : makeSrcErr({.Code = code::Internal, .Msg = "the source gave no body"});
    return {nullptr, e};
  }
  a->body = std::move(r.Body);
  a->meta = std::move(r.Meta);
  if (!a->meta.RangeOK) a->to = -1;  // the whole file came instead
  return {std::move(a), {}};
}

segRunner::opened segRunner::openFirst(bool http) {
  if (!http) return openAttempt(ctx_, 0, -1);
  opened r = openAttempt(ctx_, 0, kFirstAsk);
  // "bytes 0-x/*", or a part the server compressed: nothing tells the
  // whole file's size, which only an answer to its end can. A server that
  // cannot answer a range past the end of a smaller file (its Content-Range
  // runs past its own total) may still answer the open one.
  bool noSize = r.a && r.a->meta.Status == 206 && (r.a->meta.Total < 0 || r.a->meta.Encoded);
  bool badRange = !r.a && r.err && srcOf(r.err) && srcOf(r.err)->Status == 206 && ErrorCode(r.err) == code::Proto;
  if (noSize || badRange) {
    if (r.a) r.a->close();
    return openAttempt(ctx_, 0, -1);
  }
  return r;
}

// ---- retries and the connection count ----

bool segRunner::onOpenError(worker& w, const segPtr& s, const Error& err) {
  Error e = asSrcErr(err);
  const srcError* se = srcOf(e);
  milliseconds wait{};
  bool alone;
  {
    std::lock_guard lk(mu_);
    if (se->Over && !w.gotData.load() && othersWorkingLocked(w, true)) {
      // The server limits connections: give up this one for good.
      if (active_ >= 2 && allowed_ > active_ - 1) allowed_ = active_ - 1;
      releaseLocked(*s);
      return false;
    }
    if (se->Over && se->Fatal && everOK_ && softDenied_ < 4) {
      softDenied_++;
      s->state = segstate::Retry;
      wait = backoff(softDenied_, 0ms);
    } else if (se->Fatal) {
      setFatalLocked(e);
      releaseLocked(*s);
      return false;
    } else {
      lastCut_ = false;
      if (!countFailureLocked(*s, e, se->RetryAfter, wait)) return false;
    }
    alone = !othersWorkingLocked(w, false);
  }
  if (alone) showWaiting(e);
  return retryAfter(w, *s, wait);
}

bool segRunner::onReadError(worker& w, const segPtr& s, const Error& err) {
  milliseconds wait{};
  bool alone;
  {
    std::lock_guard lk(mu_);
    lastCut_ = true;
    if (!countFailureLocked(*s, err, 0ms, wait)) return false;
    alone = !othersWorkingLocked(w, false);
  }
  if (alone) showWaiting(asSrcErr(err));
  return retryAfter(w, *s, wait);
}

void segRunner::showWaiting(const Error& err) {
  std::lock_guard lk(showMu_);
  waitShown_ = true;
  host_->noteWaiting(err);
}

void segRunner::showFlowing() {
  std::lock_guard lk(showMu_);
  if (!waitShown_.exchange(false)) return;
  host_->noteFlowing();
}

bool segRunner::countFailureLocked(rseg& s, const Error& err, milliseconds least, milliseconds& wait) {
  s.fails++;
  lastErr_ = err;
  if (s.fails > cfg_.MaxRetries) {
    s.dead = true;
    releaseLocked(s);
    return false;
  }
  s.state = segstate::Retry;
  wait = backoff(s.fails, least);
  return true;
}

bool segRunner::retryAfter(worker& w, rseg& s, milliseconds wait) {
  if (sleepCtx(w.ctx, wait)) return true;
  std::lock_guard lk(mu_);
  releaseLocked(s);
  return false;
}

}  // namespace vtl::engine
