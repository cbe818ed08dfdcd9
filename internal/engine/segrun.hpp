// segRunner: one run of a segmented download (kinds "http" and "ftp").
//
// One thread runs `run`: it resumes the saved plan or probes the server and
// plans afresh, reserves the part file at full size, then supervises a pool
// of workers (one connection each) that fetch byte ranges into the part file
// with positional writes. When every range is written it verifies the
// checksum, gives the file its final name and hands the outcome to the
// manager (`finishRun`).
//
// Locks: `mu_` guards the plan and the counters. It is never held across
// network, disk or a wait, and never together with the manager's lock (the
// journal copies what it needs, releases `mu_`, flushes the file, then
// updates the record). Every wait is on a context that descends from the
// manager's, so `stop` ends a run promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/sync.hpp"
#include "internal/engine/retry.hpp"
#include "internal/engine/run.hpp"
#include "internal/model/types.hpp"
#include "internal/net/connbudget.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::engine {

// True for names like "download.php" or "videoplayback.mp4" that say nothing
// about the file (compared without extension and case).
bool looksGeneric(std::string_view fileName);

// Frees the read buffers kept for later runs (when the program goes idle).
void releaseSegBuffers();

// The most bytes to read at once under two rates (bytes/s, <= 0 unlimited):
// an eighth of a second's worth of the smaller rate, at least 2048.
std::size_t chunkLimitFor(std::size_t n, std::int64_t rateA, std::int64_t rateB);

class segRunner final : public runner, public std::enable_shared_from_this<segRunner> {
 public:
  struct config {
    int Connections = 1;  // the most parallel connections (at least 1)
    int MaxRetries = retry::kConnAttempts;  // failures in a row per segment before it is given up
    std::chrono::milliseconds Idle{45000};            // no-data time-out of a connection
    std::chrono::milliseconds ConnectTimeout{45000};  // time for a request to be answered
    std::chrono::milliseconds RetryBase{500};         // base of the back-off
    bool ServerTime = false;  // give the finished file the server's modification time
    // The most a download of unknown size may write (setting unknownSizeMaxMB).
    std::int64_t UnknownSizeMax = std::int64_t{64} << 30;
    // Connection slots shared with every other download (none: no limit).
    std::shared_ptr<net::connBudget> Budget;
    // Front to back: each new connection takes the place nearest the start
    // that no connection holds, so the written part from byte 0 grows.
    bool Sequential = false;
    // The record as it was when the run was created (ID and Kind are used;
    // the run reads the current record again when it starts).
    model::Download Rec;
  };

  // The configuration the settings (none: the defaults) and the times give
  // for d; the caller adds the budget.
  static config configFor(const model::Settings* s, const runTimes& t, const model::Download& d);

  // Created by the owner with its lock held; does nothing but store.
  segRunner(std::shared_ptr<runHost> host, std::unique_ptr<source::source> src, config cfg);
  ~segRunner() override;
  segRunner(const segRunner&) = delete;
  segRunner& operator=(const segRunner&) = delete;

  int connCount() override;
  std::vector<model::SegView> detail() override;
  base::DoneSignal& doneChan() override { return done_; }
  bool journal() override;
  std::pair<std::int64_t, std::int64_t> progress() override;
  void run() override;
  void stop() override;
  // Waits for a connection slot, then runs on a thread of its own.
  void launch(std::shared_ptr<runner> self) override;
  std::int64_t writtenFrom(std::int64_t off) override;
  // The segment holding off is cut there unless a connection is about to
  // reach it, and the part from off on goes first to the next free
  // connection; when none is free, the connection furthest back in the file
  // is taken off its range for it.
  void want(std::int64_t off) override;
  void setSequential(bool on) override { sequential_.store(on); }

  // The current cap on parallel connections (diagnostics and tests).
  int allowedConns();

 private:
  struct rseg;
  struct worker;
  struct attempt;
  struct partFile;
  struct timerSlot;
  class watchdog;
  using segPtr = std::shared_ptr<rseg>;
  using attemptPtr = std::unique_ptr<attempt>;
  using sample = std::pair<std::int64_t, std::int64_t>;  // offset, length

  enum class verdict { proceed, reopen, stop, settle, ignoredResume, retry, overlap };

  struct outcome {
    bool ok = false;
    base::Error err;
    std::string kind;
  };
  struct opened {
    attemptPtr a;
    base::Error err;
  };

  // --- the run (segrun.cpp) ---
  outcome execute();
  // True when the saved plan was taken over. False with err set ends the
  // run with it (the part file is there but cannot be opened now); false
  // without means planning afresh.
  bool prepareResume(const model::Download& rec, base::Error& err);
  // open(2) of the part file that waits out a shortage of open files, which
  // passes as other transfers end; -1 with errno set otherwise or once the
  // run is stopped.
  int openPart(const std::string& path, int flags);
  base::Error prepareFresh(const source::openMeta& meta);
  base::Error finalize();
  std::vector<model::Segment> snapshotLocked() const;
  // What the record keeps of the plan, copied under mu_ and applied to the
  // record after the part file is flushed.
  struct planCopy {
    std::vector<model::Segment> segs;
    std::int64_t size = -1;
    model::Resumability resumable = model::Resumability::unknown;
    bool sampled = false;
    void applyTo(model::Download& d) const;
  };
  planCopy planLocked() const;
  std::chrono::milliseconds timerGrain() const;
  static std::shared_ptr<watchdog> watchdogFor(std::chrono::milliseconds grain);

  // The slot is ours: the run's thread starts.
  void begin();

  // --- workers and connection control (segrun_worker.cpp) ---
  void loop();
  void spawnLocked();
  // slot: the worker holds a budget slot of its own, given back when it ends.
  void startWorkerLocked(const segPtr& s, attemptPtr a, bool slot);
  // fresh: the taker would open a new connection (else it holds one whose
  // answer just ended, parked for its next request, which brought `pace`
  // bytes per second).
  segPtr acquireLocked(bool fresh, double pace = 0);
  // Where busy segment i is best split for a taker bringing takerRate, and
  // how urgent that is; false when no split is worth a request.
  bool splitPointLocked(size_t i, bool fresh, double takerRate, std::int64_t& at, double& score) const;
  // A segment is still coming that another connection may yet take over a
  // part of (a worker without one waits for that instead of ending).
  bool tailLeftLocked() const;
  // Cancels the answers acquireLocked cut (outside mu_).
  void cutAnswers();
  // Wakes the workers waiting for a part of a segment to take over.
  void segmentEndedLocked();
  // Front to back: the busy range nearest the start with more than a window
  // left is cut a window after its connection, which keeps that window; the
  // rest is the new connection's. Null when no range has that much left.
  segPtr splitFrontLocked(base::SteadyTime now);
  // The window of a connection in that order: what one connection fetches
  // in a few seconds, and enough that a new request's wait costs little.
  std::int64_t seqWindowLocked(base::SteadyTime now) const;
  // A new range [at, old.end) after segs_[i], which ends at at.
  segPtr splitAtLocked(std::size_t i, std::int64_t at);
  void work(const std::shared_ptr<worker>& w, segPtr s, attemptPtr a);
  bool fetch(worker& w, const segPtr& s, attemptPtr a, char* buf, const std::shared_ptr<partFile>& f);
  base::Error readBody(worker& w, const segPtr& s, attempt& a, char* buf, std::size_t& filled,
                       const std::shared_ptr<partFile>& f);
  base::Error writeOut(const segPtr& s, const char* buf, std::size_t& filled, const std::shared_ptr<partFile>& f);
  opened openAttempt(const base::Ctx& ctx, std::int64_t from, std::int64_t to);
  // The run's first request: the first part of an HTTP file, asked again as
  // the whole file when that answer cannot say the file's size.
  opened openFirst(bool http);
  bool onOpenError(worker& w, const segPtr& s, const base::Error& err);
  bool onReadError(worker& w, const segPtr& s, const base::Error& err);
  void setFatalLocked(const base::Error& err);
  void claimLocked(rseg& s, base::SteadyTime now);  // marks s taken by a new connection
  void releaseLocked(rseg& s);
  bool othersWorkingLocked(const worker& w, bool countData) const;
  // One more failure of s in a row: false once it has failed too often (it is
  // then given up and released), else wait is the back-off before the next try.
  bool countFailureLocked(rseg& s, const base::Error& err, std::chrono::milliseconds least,
                          std::chrono::milliseconds& wait);
  // Sleeps wait on w's context; false (s released) when it was cancelled.
  bool retryAfter(worker& w, rseg& s, std::chrono::milliseconds wait);
  // Every connection waits to try again: the download says so, with err.
  void showWaiting(const base::Error& err);
  // Bytes came: ends what showWaiting showed.
  void showFlowing();
  std::chrono::milliseconds backoff(int n, std::chrono::milliseconds least) const;
  static bool sleepCtx(const base::Ctx& ctx, std::chrono::milliseconds d);

  // --- content checks (segrun_check.cpp) ---
  verdict checkMeta(worker& w, const segPtr& s, std::int64_t from, const source::openMeta& meta);
  verdict settleContent(worker& w, const segPtr& s, attempt& a);
  // An answer without validator proves it is the same file first: sampled
  // bytes already written are compared with the server's (one comparison
  // that began after the answer came covers it); a mismatch is "changed".
  verdict checkOverlap(worker& w, const segPtr& s, attempt& a);
  // Under mu_: the verdict for an answer the checks accept (overlap when it
  // carries no validator).
  verdict proceedLocked(worker& w, const source::openMeta& meta);
  std::vector<sample> samplesLocked(std::int64_t least) const;
  std::pair<bool, base::Error> compareContent(worker& w, const std::shared_ptr<partFile>& f,
                                               std::int64_t expectedSize, const std::vector<sample>& samples);
  // The kind of download the first answer turns out to be when it is not a
  // plain file: an HLS playlist or a DASH manifest (by its type or address,
  // then its first bytes) or a .torrent file (by its type or its first
  // bytes); "" for a plain file. Whatever it reads stays in a's body.
  std::string otherKind(attempt& a, const std::string& address);
  // Reads into buf until n bytes, the end (ended) or an error (err), with a's
  // idle deadline re-armed after each piece; the count read.
  std::size_t readFull(attempt& a, char* buf, std::size_t n, base::Error& err, bool& ended);
  // Why a read stopped short: stopped, idle too long, cut short, or its error.
  base::Error readFailure(const worker& w, bool idleFired, bool ended, const base::Error& readErr) const;

  std::shared_ptr<runHost> host_;
  std::unique_ptr<source::source> src_;
  const config cfg_;
  const std::string id_;
  base::Ctx ctx_;
  base::DoneSignal done_;
  // Set for the length of run; shared by every run with the same grain, so
  // a run costs no timer thread of its own.
  std::shared_ptr<watchdog> dog_;

  mutable std::mutex mu_;
  std::vector<segPtr> segs_;
  std::int64_t size_ = -1;
  model::Resumability resumable_ = model::Resumability::unknown;
  // A partial answer was accepted in this run. A resumed run inherits
  // resumable_ 1 from the record, but until a range works again that only
  // says ranges worked once.
  bool rangesSeen_ = false;
  bool everOK_ = false;
  int softDenied_ = 0;
  // Times a file without ranges was started over after losing bytes to a
  // cut connection; bounded, as each one fetches the file again.
  int zeroStarts_ = 0;
  bool lastCut_ = false;  // lastErr_ came while reading an answer, not opening one
  int allowed_ = 1;
  int active_ = 0;
  std::unordered_map<int, std::shared_ptr<worker>> workers_;
  std::vector<std::shared_ptr<worker>> ended_;  // exited, to be joined by the loop
  int nextID_ = 0;
  std::atomic<bool> sequential_{false};
  // The range a reader waits for: the next connection to take a range takes it.
  segPtr wanted_;
  // The typical wait from a request to its first byte (steady ns, 0 unknown).
  std::int64_t firstByteNs_ = 0;
  base::Error fatal_;
  base::Error lastErr_;
  bool restart_ = false;
  std::string etag_;
  std::string lastMod_;
  // How far the run believes the server's validators. A resume whose
  // identity was sampled starts at mustCompare; sameContent lasts for the run.
  enum class Trust {
    validators,   // the entity tag and Last-Modified are taken at their word
    mustCompare,  // they disagree: bytes must be compared before going on
    comparing,    // one worker compares; the others wait
    sameContent,  // compared and equal: entity tags are no longer compared
  };
  Trust trust_ = Trust::validators;
  bool sampled_ = false;
  // The overlap checks of answers without validator: one runs at a time;
  // numbered as they begin; the number of the latest one that found the
  // same bytes.
  bool overlapRunning_ = false;
  std::uint64_t overlapStarted_ = 0, overlapOK_ = 0;
  bool probeAlone_ = false;  // the pass began with the probe's connection alone
  // What a file of unknown size may grow to (-1 no bound), and whether the
  // volume's free space set it (else the setting).
  std::int64_t sizeCap_ = -1;
  bool capBySpace_ = false;
  // The error of a file of unknown size that would pass sizeCap_.
  base::Error sizeCapErrorLocked() const;
  std::shared_ptr<partFile> file_;

  // How long an answer takes to come (a moving average of the opens, in
  // seconds; 0 before the first): what a new request costs a taker.
  double openSecs_ = 0;
  std::vector<base::Ctx> cuts_;  // answers to cancel once mu_ is released
  // Workers without a segment wait on this (with mu_) for a segment, a
  // worker or the run to end; tailGen_ counts those ends.
  std::condition_variable_any tailCv_;
  std::uint64_t tailGen_ = 0;
  std::atomic<bool> flushSoon_{false};
  std::atomic<bool> wroteAny_{false};  // the run's first bytes are on disk
  std::atomic<bool> progressed_{false};
  // The download shows that it waits (noteWaiting) until bytes come again.
  // showMu_ (a leaf before the manager's lock) keeps the two notes in the
  // order of the flag's changes.
  std::atomic<bool> waitShown_{false};
  std::mutex showMu_;
  std::atomic<bool> partLost_{false};  // the part file was taken or cut: trust nothing in it
  // The run's own connection slot (its first connection); further workers
  // hold one each (worker::slot). Guarded by mu_.
  bool queued_ = false;    // launched: waits for (or holds) the run's slot
  bool slotHeld_ = false;
  std::uint64_t slotTicket_ = 0;  // its place while waiting for the slot
  bool noThread_ = false;         // the slot came but no thread could be made
  int slotsBack_ = 0;             // slots of workers that never started, to give back
  base::WakeSignal exitCh_;
};

}  // namespace vtl::engine
