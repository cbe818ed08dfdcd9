// hlsRunner: one run of a download of kind "hls".
//
// The run thread loads the playlist, picks the variant (and its separate
// sound track), refuses live and protected streams, and keeps the pieces in
// a job folder beside the target (the part path followed by ".d"): one file
// per finished piece under "v/" and "a/", named by its index, and
// "meta.json" naming the playlist they belong to. Up to 8 workers fetch the
// missing pieces through both speed limiters, decrypting AES-128 on the way
// (each key fetched once per run); finished pieces go into the track file in
// playlist order as they come (hls_append.cpp), or into files of their own
// when they come ahead of their turn. When every piece is there, the assembly
// (hls_assemble.cpp) joins what is left, converts with ffmpeg where asked and
// moves the result into place. Finished pieces survive a stop or a failure
// (in the track file up to its recorded position, or as files), so a restart
// fetches only what is missing.
//
// Locks: `mu_` guards the tracks, `busy_`, `phase_`, `fatal_` and `started_`;
// `keyMu_` guards the key cache; a key is fetched by the first worker that
// asks, without the lock, while the others wait on `keyCv_` for its outcome.
// Neither lock is held while taking the manager's lock (update, noteRetry),
// nor across disk or network work. `live_` and `active_` are read without a
// lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"
#include "internal/engine/retry.hpp"
#include "internal/engine/run.hpp"
#include "internal/hls/hls_playlist.hpp"
#include "internal/model/types.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::hls {

// The refusals of both kinds of stream: protected content, a live stream,
// separate sound without ffmpeg to join it.
base::Error errProtected();
base::Error errLive();
base::Error errNeedJoiner();

// The most parallel piece transfers of one stream download.
inline constexpr int kMaxStreamConns = 8;

// The bytes of one piece held in memory (grown without clearing, reused).
struct pieceBuf {
  std::unique_ptr<char[]> p;
  std::size_t n = 0, cap = 0;
  void reserve(std::size_t c);
  // Room for k more bytes at the end; the caller adds what it wrote to n.
  char* tail(std::size_t k);
  void append(const char* s, std::size_t k);
};

class hlsRunner final : public engine::runner, public std::enable_shared_from_this<hlsRunner> {
 public:
  struct config {
    int MaxConns = 8;   // 1..8
    int MaxRetries = engine::retry::kConnAttempts;
    std::chrono::milliseconds RetryBase{500};
    std::chrono::milliseconds Idle{45000};
    // The address is a DASH manifest, not an HLS playlist.
    bool Dash = false;
  };
  // The configuration the settings (none: the defaults) and the times give for d.
  static config configFor(const model::Settings* s, const engine::runTimes& t, const model::Download& d);

  // Created by the owner with its lock held; does nothing but store.
  hlsRunner(std::shared_ptr<engine::runHost> host, source::httpSource::config src, config cfg);
  ~hlsRunner() override;
  hlsRunner(const hlsRunner&) = delete;
  hlsRunner& operator=(const hlsRunner&) = delete;

  int connCount() override { return active_.load(); }
  std::vector<model::SegView> detail() override;
  base::DoneSignal& doneChan() override { return done_; }
  // Nothing to journal: the progress lives in the job folder.
  bool journal() override { return false; }
  std::pair<std::int64_t, std::int64_t> progress() override;
  void run() override;
  void stop() override { ctx_->cancel(); }

  // The job folder of a part path.
  static std::string jobDir(const std::string& partPath) { return partPath + ".d"; }

 private:
  // Finished pieces go straight into the track file in playlist order
  // (hls_append.cpp): the piece at the write position is appended from
  // memory and noted in the piece log at once; a piece that finishes ahead
  // of it is stored as its file and appended from there in its turn. Once
  // the track needs an initialisation section this run has not fetched
  // ahead, pieces stay files and the final join appends them. The run thread
  // flushes the track file and writes the position file every 16 or more
  // appended pieces, off the appending path, so the join continues from
  // there. `mu` is a leaf lock, never held across file work; only the thread
  // that set `draining` writes to `fd` and `logFd`.
  struct appendState {
    std::mutex mu;
    int fd = -1;     // the track file
    int logFd = -1;  // its piece log
    int idxFd = -1;  // its piece index (for readers of the stream address)
    int next = 0;    // the next piece to append
    int lastMap = -1;
    std::int64_t size = 0;  // of the track file
    int synced = 0;         // `next` as the position file has it
    bool draining = false;
    bool stopped = false;
    std::vector<bool> onDisk;    // pieces stored as files
    std::vector<int> consumed;   // piece files appended since the last sync (deleted after it)
    std::map<int, std::string> maps;  // sections fetched ahead; not changed once pieces flow
  };

  struct track {
    std::string name;  // "v" or "a"
    hlsMedia media;
    std::string dir;
    std::vector<bool> done;
    std::vector<double> cum;  // playing time before each piece
    int nDone = 0;
    double durOK = 0;
    std::int64_t bytes = 0;
    double totalDur = 0;  // the playlist's, or the piece count when it has no durations
    std::string output;   // the joined track file
    std::unique_ptr<appendState> app;
  };
  using job = std::pair<int, int>;  // track, piece index

  // One transfer's idle watch, checked by the run thread.
  struct idleSlot {
    base::Ctx ctx;
    std::atomic<std::int64_t> deadline{0};  // steady ns; 0 disarmed
    std::atomic<bool> fired{false};
    void arm(std::chrono::milliseconds d);
    void disarm() { deadline.store(0); }
  };

  // The streams a run fetches: the variant's pictures, its separate sound
  // track if any, and what names them in the record.
  struct streamChoice {
    hlsMedia video;
    std::optional<hlsMedia> sound;
    std::string variant, audioURL, label;
  };

  // --- the run (hls_runner.cpp) ---
  base::Error execute();
  base::Error playlist(const std::string& url, hlsPlaylist& out, std::string& finalURL);
  // Loads the playlists, keeps the variant an earlier run chose, and refuses
  // live, protected and empty streams (and separate sound without ffmpeg).
  base::Result<streamChoice> chooseStreams(const model::Download& rec, bool haveFFmpeg);
  // The same for a DASH manifest (dash_runner.cpp): its representations
  // become the tracks, their pieces read from templates, lists or an index.
  base::Result<streamChoice> chooseDash(const model::Download& rec, bool haveFFmpeg);
  // The job folder and its track folders; the folder starts over when it
  // holds pieces of another playlist. Takes the media out of c.
  base::Result<std::vector<track>> prepareTracks(const model::Download& rec, streamChoice& c);
  // What the folder already holds; the pieces still to fetch.
  base::Result<std::vector<job>> takeStock(std::vector<track>& tracks);
  // Makes the tracks the run's own and tells the record what was chosen.
  void announce(std::vector<track> tracks, const streamChoice& c);
  // The first initialisation sections, then the missing pieces on up to
  // MaxConns workers; ends with every track's position recorded.
  base::Error fetchMissing(const std::vector<job>& jobs);
  void work(const std::vector<job>& jobs, std::atomic<std::size_t>& next);
  void fetchJob(const job& j);
  // stored: the piece's size; received: the bytes that came (counted in
  // live_). A piece small enough comes back in mem (inMem set) for the
  // appender, a larger one is stored as its file.
  // keyFailed: the piece failed for its key, whose outcome is final for the
  // run (the key was already retried on the download's schedule).
  base::Error fetchSeg(int ti, int idx, const hlsSeg& seg, std::int64_t& stored, std::int64_t& received,
                       pieceBuf& mem, bool& inMem, bool& keyFailed);
  // The key's 16 bytes: fetched once per run, retried like a playlist, its
  // outcome (good or failed) kept for every piece that needs it.
  base::Error keyFor(const hlsKey& key, std::array<unsigned char, 16>& out);
  std::chrono::milliseconds retryDelay(int attempt, std::chrono::milliseconds hint) const;
  std::shared_ptr<idleSlot> watch(base::Ctx ctx);
  void checkIdle();
  std::string segPath(const track& t, int idx) const;
  void setPhase(const std::string& p);
  bool failed();

  // --- appending in order (hls_append.cpp) ---
  // Opens the track file where the recorded position says; the pieces
  // before it count as present. Returns that count.
  base::Result<int> openAppend(track& t, int count);
  base::Error fetchFirstMap(track& t);
  // A finished piece in memory: appended when it is at the write position,
  // else stored as its file. Returns once it is safe on disk either way.
  base::Error appendPiece(int ti, int idx, pieceBuf data);
  // A finished piece stored as its file.
  base::Error pieceStored(int ti, int idx);
  // Appends what is there from the write position on: first (the piece at
  // the write position, whose caller set `draining`), then stored pieces.
  base::Error drain(int ti, pieceBuf* first);
  // The end of the download phase: the position is recorded where the
  // appending stopped and the track file closed.
  base::Error settleAppend(track& t);
  base::Error storePiece(const track& t, int idx, const pieceBuf& data);
  pieceBuf takeBuf();
  void giveBuf(pieceBuf b);
  // Flushes the track file and records its position once at least atLeast
  // pieces were appended since the last time (run thread only).
  base::Error syncPosition(track& t, int atLeast);
  // syncPosition of every track every 16 pieces while the workers run; a
  // failure ends the run like a failed piece.
  void syncPositions();

  // --- the assembly (hls_assemble.cpp) ---
  base::Error assemble(const model::Download& rec, const std::string& ffmpeg);
  base::Error joinTrack(track& t);
  base::Error fetchMap(const hlsMap& m, std::string& out);
  // The converted file plays as long as the playlist says (within a second),
  // read by ffprobe; not checked without ffprobe.
  base::Error checkPlayingTime(const std::string& ffmpeg, const std::string& out);

  std::shared_ptr<engine::runHost> host_;
  source::httpSource::config src_;
  const config cfg_;
  base::Ctx ctx_;
  base::DoneSignal done_;
  std::string jobDir_;

  std::mutex mu_;
  std::vector<track> tracks_;
  std::set<job> busy_;
  std::string phase_;
  base::Error fatal_;
  bool started_ = false;
  std::int64_t finalSize_ = -1;  // the result's size once it is known

  // The jobs in their order, done or given up, and the first one not done:
  // workers wait on orderCv_ to take one too far ahead of it (under mu_).
  std::vector<bool> jobDone_;
  std::size_t firstOpen_ = 0;
  std::condition_variable_any orderCv_;

  std::atomic<std::int64_t> live_{0};
  std::atomic<int> active_{0};

  struct keyState {
    bool fetching = false;  // a worker is fetching it now
    bool known = false;     // the outcome below is final
    std::array<unsigned char, 16> bytes{};
    base::Error err;
  };
  std::mutex keyMu_;
  std::condition_variable_any keyCv_;
  std::unordered_map<std::string, keyState> keys_;

  std::mutex poolMu_;  // leaf lock for the spare piece buffers
  std::vector<pieceBuf> pool_;

  std::mutex slotMu_;  // leaf lock for the idle watches
  std::vector<std::weak_ptr<idleSlot>> slots_;
};

}  // namespace vtl::hls
