// segRunner: the checks that every connection receives the same file, and
// the recognisers used when a download starts (a playlist served in place
// of the file, a generic file name).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "internal/base/httptext.hpp"
#include "internal/engine/segrun.hpp"
#include "internal/engine/segrun_impl.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"

namespace vtl::engine {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace httptext = base::httptext;
using base::Error;
namespace code = model::code;
using model::ErrorCode;
using model::Resumability;
using model::asSrcErr;
using model::cleanMime;
using model::diskErr;
using model::errCanceled;
using model::errChanged;
using model::errEndedEarly;
using model::errInterrupted;
using model::errNoData;
using model::errPartMismatch;
using model::makeSrcErr;
using model::srcOf;
using model::withFatal;
using net::bodyStream;
using net::parseURL;
using source::openMeta;

namespace {

using httptext::lower;

// Hands out bytes already read from the front of a body, then the rest.
class prefixBody final : public bodyStream {
 public:
  // The head holds what was read ahead, and headErr the error that reading met, if any. That error
  // is kept back until the head is used up, so the reader meets bytes and error in the order they
  // came.
  prefixBody(std::string head, Error headErr, std::unique_ptr<bodyStream> rest)
      : head_(std::move(head)), headErr_(std::move(headErr)), rest_(std::move(rest)) {}
  base::Result<size_t> read(char* buf, size_t len) override {
    // A read is answered from the head alone or from the rest alone, so one that reaches the end
    // of the head comes back short. With 18 bytes kept and a 10-byte buffer the reads give 10,
    // then 8, and the third goes to the rest.
    if (off_ < head_.size()) {
      size_t n = std::min(len, head_.size() - off_);
      std::memcpy(buf, head_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (headErr_) return headErr_;
    // The end was already seen while the head was read, so it is reported again from here instead
    // of reading a finished body once more.
    if (restEnded_) return size_t{0};
    return rest_->read(buf, len);
  }
  base::Result<size_t> readWithin(char* buf, size_t len, std::chrono::milliseconds within, bool& waited) override {
    // All three cases are answered from memory without blocking, so waited must be false: readBody
    // takes true to mean that no bytes came, and would skip what was just copied into its buffer.
    if (off_ < head_.size() || headErr_ || restEnded_) {
      waited = false;
      return read(buf, len);
    }
    return rest_->readWithin(buf, len, within, waited);
  }
  Error close() override { return rest_->close(); }
  bool wakeAt(size_t bytes) override { return rest_->wakeAt(bytes); }
  void markEnded() { restEnded_ = true; }

 private:
  std::string head_;
  size_t off_ = 0;
  Error headErr_;
  std::unique_ptr<bodyStream> rest_;
  bool restEnded_ = false;
};

std::string pathOf(std::string_view url) {
  auto u = parseURL(url);
  if (u) return u->Path;
  std::string s(url);
  // An address that does not parse still loses its query and fragment, so "x/a.mpd?t=1" gives
  // "x/a.mpd" and a suffix test on the path works.
  if (size_t q = s.find_first_of("?#"); q != std::string::npos) s.resize(q);
  return s;
}

}  // namespace

bool looksGeneric(std::string_view fileName) {
  std::string name(fileName);
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The dot counts only after the last slash, so a dot in a folder name cuts nothing.
  // "a/Index.html" becomes "a/Index", then "Index", and matches in lower case; "video.tar.gz"
  // loses only ".gz" and does not match.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
  if (slash != std::string::npos && slash < name.size()) name = name.substr(slash + 1);
  static const std::array<std::string_view, 12> generic = {
      "dl",       "get",    "file",     "index",      "media",    "video",
      "master",   "stream", "download", "playlist", "attachment", "videoplayback"};
  std::string l = lower(name);
  return std::find(generic.begin(), generic.end(), l) != generic.end();
}

// ---- the verdict on an answer ----

segRunner::verdict segRunner::proceedLocked(worker& w, const openMeta& meta) {
  // One validator is enough here, as checkMeta has already held it against those of the run.
  // Without any, only the bytes can show that this is the same file.
  if (!meta.ETag.empty() || !meta.LastMod.empty()) return verdict::proceed;
  if (w.overlapPass) {
    w.overlapPass = false;  // this very worker compared just now
    return verdict::proceed;
  }
  // A comparison already running may have begun before this answer came, so it does not count for
  // it. If the last one started was number 2, this worker needs number 3 or later to succeed.
  w.overlapWant = overlapStarted_ + 1;
  return verdict::overlap;
}

// On stop the segment has been released and the caller only drops the answer. With settle, overlap
// or ignoredResume the segment stays claimed, and fetch carries on with it.
segRunner::verdict segRunner::checkMeta(worker& w, const segPtr& s, std::int64_t from, const openMeta& meta) {
  std::lock_guard lk(mu_);
  bool partial = meta.RangeOK;  // a partial answer starting exactly at from
  if (from == 0 || partial) {
    if (size_ > 0 && meta.Total >= 0 && meta.Total != size_) {
      setFatalLocked(errChanged("different size"));
      releaseLocked(*s);
      return verdict::stop;
    }
    // Equal ETags settle it. Otherwise Last-Modified decides when both sides have one, even if the
    // ETags differ; only differing ETags with no such pair to compare lead to sampling.
    bool agree = !etag_.empty() && etag_ == meta.ETag;
    bool suspicious = false;
    if (!agree) {
      if (!lastMod_.empty() && !meta.LastMod.empty()) {
        if (lastMod_ != meta.LastMod) {
          setFatalLocked(errChanged("different version"));
          releaseLocked(*s);
          return verdict::stop;
        }
      } else if (!etag_.empty() && !meta.ETag.empty() && trust_ != Trust::sameContent) {
        suspicious = true;
      }
    }
    if (suspicious && trust_ == Trust::validators) trust_ = Trust::mustCompare;
    // Once one answer has raised the doubt, every connection that gets this far waits for the
    // comparison, also one whose own ETag agrees.
    if (trust_ == Trust::mustCompare || trust_ == Trust::comparing) return verdict::settle;
    if (partial) {
      // After a comparison found the same content, etag_ was emptied on purpose. Filling it again
      // from an answer would bring back a tag that the server varies.
      if (trust_ != Trust::sameContent) {
        if (etag_.empty()) etag_ = meta.ETag;
        if (lastMod_.empty()) lastMod_ = meta.LastMod;
      }
      if (resumable_ == Resumability::unknown) resumable_ = Resumability::yes;
      rangesSeen_ = true;
      return proceedLocked(w, meta);
    }
  }
  if (from == 0) return proceedLocked(w, meta);  // the whole file from its start is what was asked
  // Ranges work in this run: one connection refused, the others carry on.
  if (resumable_ == Resumability::yes && rangesSeen_) return verdict::ignoredResume;
  // Otherwise (a fresh run, or a resume whose server stopped serving ranges
  // since they last worked) retrying the range can never succeed.

  // Ranges do not work here: one connection from byte 0.
  resumable_ = Resumability::no;
  allowed_ = 1;
  segPtr head;
  // Look for another connection already reading from byte 0. Its answer can go on to become the
  // whole file, which saves starting over.
  for (auto& o : segs_)
    if (o != s && o->busy && !o->orphan && o->start == 0) head = o;
  if (head) {
    // The workers of these segments hold their own pointers, so the segments outlive their removal
    // from segs_. The orphan mark makes readBody return and fetch discard the bytes still in the
    // buffer.
    for (auto& o : segs_)
      if (o != head) o->orphan = true;
    head->end = size_ > 0 ? size_ : -1;
    segs_.assign(1, head);
  } else {
    // Nobody is reading from the start, so the whole run has to begin again; loop cancels the
    // workers when it sees this flag.
    restart_ = true;
  }
  s->orphan = true;
  releaseLocked(*s);
  segmentEndedLocked();
  return verdict::stop;
}

// ---- sampling when entity tags disagree ----

segRunner::verdict segRunner::settleContent(worker& w, const segPtr& s, attempt& a) {
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<sample> samples;
    std::shared_ptr<partFile> f;
    std::int64_t size = -1;
    {
      std::lock_guard lk(mu_);
      if (s->orphan || fatal_ || restart_) {
        releaseLocked(*s);
        return verdict::stop;
      }
      if (trust_ == Trust::validators || trust_ == Trust::sameContent) return verdict::proceed;
      if (trust_ == Trust::mustCompare) {
        bool others = othersWorkingLocked(w, false);
        bool early = std::chrono::steady_clock::now() - t0 <= 6s;
        // While others still receive, wait up to 6 seconds for 2048 written bytes, as a longer
        // sample proves more. After that, or with nobody else at work, a single byte will do.
        samples = samplesLocked(others && early ? 2048 : 1);
        if (!samples.empty()) {
          // Set under the same lock that found mustCompare, so no second worker starts comparing.
          // Each way out of the comparison below must move trust_ on or set fatal_, or the others
          // would go on polling.
          trust_ = Trust::comparing;
          f = file_;
          size = size_;
        } else if (!others) {
          // Nothing on disk to compare with: this answer defines the file.
          etag_ = a.meta.ETag;
          lastMod_ = a.meta.LastMod;
          trust_ = Trust::validators;
          flushSoon_ = false;
          return verdict::proceed;
        } else {
          // Asks the connections that receive to write their buffers early, since samples are
          // taken only from bytes on disk.
          flushSoon_ = true;
        }
      }
    }
    if (samples.empty()) {
      if (!sleepCtx(w.ctx, 100ms)) {
        std::lock_guard lk(mu_);
        releaseLocked(*s);
        return verdict::stop;
      }
      continue;
    }

    // This worker's answer makes room for the sample requests, so success ends in reopen and not
    // in proceed.
    a.close();
    // Runs without mu_: it reads from disk and network, and openAttempt takes the lock itself.
    auto [equal, err] = compareContent(w, f, size, samples);
    bool logSame = false;
    {
      std::lock_guard lk(mu_);
      if (!err && equal) {
        trust_ = Trust::sameContent;
        sampled_ = true;
        etag_.clear();
        flushSoon_ = false;
        logSame = true;
      } else if (!err) {
        setFatalLocked(errPartMismatch());
        flushSoon_ = false;
        releaseLocked(*s);
        return verdict::stop;
      } else {
        // The comparison came to no result, so the doubt stands and this worker or another can try
        // again.
        trust_ = Trust::mustCompare;
        if (ErrorCode(err) == code::Canceled) {
          releaseLocked(*s);
          return verdict::stop;
        }
      }
    }
    if (logSame) {
      host_->logf("%s: the server sends varying ETags; the content was compared instead and is the same", id_.c_str());
      return verdict::reopen;
    }
    // Called outside the lock, which onOpenError takes itself. It has released the segment
    // whenever it returns false.
    return onOpenError(w, s, err) ? verdict::retry : verdict::stop;
  }
}

// ---- the overlap check when the server sends no validator ----

segRunner::verdict segRunner::checkOverlap(worker& w, const segPtr& s, attempt& a) {
  auto t0 = std::chrono::steady_clock::now();
  // The answer stays open while the samples are fetched beside it, unless
  // the server refuses a second connection: then it is closed for them.
  bool held = true;
  for (;;) {
    std::vector<sample> samples;
    std::shared_ptr<partFile> f;
    std::int64_t size = -1;
    std::uint64_t mine = 0;
    {
      std::lock_guard lk(mu_);
      if (s->orphan || fatal_ || restart_) {
        releaseLocked(*s);
        return verdict::stop;
      }
      // A comparison that began after this answer came found the same bytes.
      if (overlapOK_ >= w.overlapWant) return verdict::proceed;
      // One comparison runs at a time; the other workers poll, and its success lets through those
      // whose overlapWant is no higher than its number.
      if (!overlapRunning_) {
        bool others = othersWorkingLocked(w, false);
        bool early = std::chrono::steady_clock::now() - t0 <= 6s;
        samples = samplesLocked(others && early ? static_cast<std::int64_t>(kEarlyFlush) : 1);
        if (!samples.empty()) {
          overlapRunning_ = true;
          mine = ++overlapStarted_;
          f = file_;
          size = size_;
        } else if (!others) {
          return verdict::proceed;  // nothing written yet: this answer is where the file begins
        } else {
          flushSoon_ = true;
        }
      }
    }
    if (samples.empty()) {
      if (!sleepCtx(w.ctx, 100ms)) {
        std::lock_guard lk(mu_);
        releaseLocked(*s);
        return verdict::stop;
      }
      continue;
    }

    if (!held) a.close();
    auto [equal, err] = compareContent(w, f, size, samples);
    {
      std::lock_guard lk(mu_);
      overlapRunning_ = false;
      // settleContent uses the same flag. While the content is still in doubt there, the early
      // writes must go on.
      if (trust_ != Trust::mustCompare && trust_ != Trust::comparing) flushSoon_ = false;
      if (!err && equal) {
        overlapOK_ = std::max(overlapOK_, mine);
        if (held) return verdict::proceed;
        // The answer was closed for the samples, so a new one is opened. The mark lets it through
        // proceedLocked once; without it, each new answer would ask for another comparison.
        w.overlapPass = true;
        return verdict::reopen;
      }
      // Over means that the server refused because of the number of connections. The next pass
      // closes the waiting answer before it compares, and a second such refusal goes to
      // onOpenError.
      if (err && held && srcOf(err) && srcOf(err)->Over && !w.ctx->done()) {
        held = false;  // one connection at a time: compare without this one
        continue;
      }
      if (!err) {
        setFatalLocked(errPartMismatch());
        releaseLocked(*s);
        return verdict::stop;
      }
      if (ErrorCode(err) == code::Canceled) {
        releaseLocked(*s);
        return verdict::stop;
      }
    }
    return onOpenError(w, s, err) ? verdict::retry : verdict::stop;
  }
}

// Picks the segment with the most bytes written (pos, not recv, as received bytes may still be in
// a buffer). With 100000 bytes written from 1048576 on, the samples are 16384 bytes at 1048576 and
// 16384 at 1132192; under 49152 written, only the first is taken.
std::vector<segRunner::sample> segRunner::samplesLocked(std::int64_t least) const {
  const rseg* best = nullptr;
  for (const auto& s : segs_) {
    if (s->orphan) continue;
    if (!best || s->pos - s->start > best->pos - best->start) best = s.get();
  }
  std::vector<sample> out;
  if (!best) return out;
  std::int64_t written = best->pos - best->start;
  if (written <= 0 || written < least) return out;
  out.emplace_back(best->start, std::min(written, kSampleLen));
  if (written >= 3 * kSampleLen) out.emplace_back(best->pos - kSampleLen, kSampleLen);
  return out;
}

// False with an empty error means that the content differs, which callers treat as fatal. False
// with an error means that nothing was decided, so trouble on the way must not be returned as a
// difference.
std::pair<bool, Error> segRunner::compareContent(worker& w, const std::shared_ptr<partFile>& f,
                                                  std::int64_t expectedSize, const std::vector<sample>& samples) {
  if (!f) return {false, errCanceled()};
  std::string local(static_cast<size_t>(kSampleLen), '\0');
  std::string remote(static_cast<size_t>(kSampleLen), '\0');
  for (const auto& [off, len] : samples) {
    size_t n = static_cast<size_t>(len);
    if (Error e = preadAll(f->fd, local.data(), n, off)) return {false, diskErr("cannot read the file", e)};
    opened r = openAttempt(w.ctx, off, off + len);
    if (!r.a) return {false, r.err};
    attempt& a = *r.a;
    if (a.meta.Total >= 0 && expectedSize > 0 && a.meta.Total != expectedSize) return {false, {}};
    // A whole-file answer is still usable for a sample at offset 0, because its first bytes are
    // the ones wanted. At any other offset it would compare the wrong place.
    if (!a.meta.RangeOK && off != 0)
      return {false, makeSrcErr({.Code = code::Proto, .Msg = "the server ignored the resume request"})};
    Error readErr;
    bool ended = false;
    size_t have = readFull(a, remote.data(), n, readErr, ended);
    bool fired = a.slot->fired.load();
    a.close();
    // A short sample proves nothing about the content, so it is reported as a failed read.
    if (have < n) return {false, readFailure(w, fired, ended, readErr)};
    if (std::memcmp(local.data(), remote.data(), n) != 0) return {false, {}};
  }
  return {true, {}};
}

// Fills the buffer unless the body ends (ended) or fails (err) first, and returns what came. The
// deadline is set anew after each piece, so it limits silence and not the whole time.
size_t segRunner::readFull(attempt& a, char* buf, size_t n, Error& err, bool& ended) {
  size_t have = 0;
  a.slot->arm(cfg_.Idle);
  while (have < n) {
    auto got = a.body->read(buf + have, n - have);
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    have += *got;
    a.slot->arm(cfg_.Idle);
  }
  a.slot->disarm();
  return have;
}

Error segRunner::readFailure(const worker& w, bool idleFired, bool ended, const Error& readErr) const {
  // The order matters: stopping the worker and a passed idle deadline both cancel the request, so
  // readErr alone cannot tell them apart. The worker's own token is looked at first, then the
  // watchdog's mark.
  if (w.ctx->done()) return errCanceled();
  if (idleFired) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Idle).count();
    return errNoData(static_cast<int>(secs));
  }
  if (ended) return errEndedEarly();
  Error e = asSrcErr(readErr);
  // The worker itself was not stopped, so this must not look like a cancellation: fetch would let
  // go of the segment without a retry.
  if (ErrorCode(e) == code::Canceled) return errInterrupted();
  return withFatal(e, false);
}

// ---- a playlist or a .torrent in place of the file ----

namespace {

// A bencoded dictionary whose first key is one a .torrent file starts with
// (keys are sorted, so a metainfo file begins with one of these).
bool startsLikeTorrent(std::string_view v) {
  if (v.size() < 4 || v[0] != 'd') return false;
  std::size_t i = 1, len = 0;
  while (i < v.size() && i < 4 && v[i] >= '0' && v[i] <= '9') len = len * 10 + static_cast<std::size_t>(v[i++] - '0');
  if (i == 1 || i >= v.size() || v[i] != ':') return false;
  std::string_view key = v.substr(i + 1, len);
  if (key.size() < len) return false;
  static constexpr std::string_view keys[] = {"announce", "announce-list", "comment", "created by", "creation date",
                                              "encoding", "httpseeds", "info", "nodes", "piece layers", "url-list"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

// The type and the address only raise a suspicion of a playlist; the first bytes must confirm it.
// Those bytes are put back in front of a.body, so a caller that goes on with the download still
// gets the whole file.
std::string segRunner::otherKind(attempt& a, const std::string& address) {
  std::string mime = cleanMime(a.meta.ContentType);
  bool hls = mime.find("mpegurl") != std::string::npos;
  bool dash = mime == "application/dash+xml";
  // After a redirect either address may carry the telling suffix, so both are tried.
  for (const std::string* u : {static_cast<const std::string*>(&a.meta.FinalURL), &address}) {
    if (u->empty()) continue;
    std::string path = lower(pathOf(*u));
    hls = hls || httptext::endsWith(path, ".m3u8");
    dash = dash || httptext::endsWith(path, ".mpd");
  }

  // A playlist starts with "#EXTM3U" (after a byte-order mark); a manifest
  // names its MPD element within its first bytes (after the XML declaration
  // and perhaps a comment); a .torrent with the start of its first key.
  const size_t peek = dash ? 1024 : 3 + 7 + 8;
  std::string head(peek, '\0');
  Error err;
  bool ended = false;
  head.resize(readFull(a, head.data(), peek, err, ended));
  std::string_view v = head;
  std::string kind;
  // An answer that looks like a playlist but lacks its marker gets an empty kind and is not tested
  // as a torrent.
  if (hls || dash) {
    if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
    if (hls && v.size() >= 7 && v.substr(0, 7) == "#EXTM3U") kind = std::string(model::kind::HLS);
    else if (dash && v.find("<MPD") != std::string_view::npos) kind = std::string(model::kind::DASH);
  } else if ((mime == "application/x-bittorrent" && !v.empty() && v[0] == 'd') || startsLikeTorrent(v)) {
    kind = std::string(model::kind::Torrent);
  }
  // This moves head away, and v points into it, so v must not be used from here on.
  auto body = std::make_unique<prefixBody>(std::move(head), err, std::move(a.body));
  if (ended) body->markEnded();
  a.body = std::move(body);
  return kind;
}

}  // namespace vtl::engine
