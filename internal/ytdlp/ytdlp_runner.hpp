// ytRunner: one run of a download of kind "ytdlp".
//
// yt-dlp does the fetching, in a process group of its own, into the work
// folder beside the target (the part path followed by ".d") under the name
// "media.<ext>"; its progress lines give the counts. When it has finished,
// the file it names (or the newest media file there) is moved into place
// under the final unique name, and the work folder goes. A stopped or failed
// run leaves the folder with yt-dlp's partial files, so the next run
// continues them.
//
// Stopping cancels the run's context; the watcher kills yt-dlp's whole group
// and the run returns once the process has been reaped, so no child outlives
// the run.
//
// Locks: `mu_` guards the counters and the phase; it is a leaf lock, never
// held while taking the manager's lock. `active_` is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/sync.hpp"
#include "internal/engine/run.hpp"
#include "internal/model/types.hpp"

namespace vtl::ytdlp {

class ytRunner final : public engine::runner, public std::enable_shared_from_this<ytRunner> {
 public:
  // Created by the owner with its lock held; does nothing but store.
  explicit ytRunner(std::shared_ptr<engine::runHost> host, engine::runTimes times = {});

  int connCount() override { return active_.load(); }
  std::vector<model::SegView> detail() override;
  base::DoneSignal& doneChan() override { return done_; }
  // Nothing to journal: yt-dlp keeps its partial files itself.
  bool journal() override { return false; }
  std::pair<std::int64_t, std::int64_t> progress() override;
  void run() override;
  void stop() override { ctx_->cancel(); }

  // One output line of yt-dlp; a "vtlfile" line sets finalPath.
  void line(std::string_view text, std::string& finalPath);
  // A whole number, or -1 for empty, "NA", "None" or anything unreadable.
  static std::int64_t num(std::string_view text);

  static std::string workDir(const std::string& partPath) { return partPath + ".d"; }

 private:
  base::Error execute();

  std::shared_ptr<engine::runHost> host_;
  const engine::runTimes times_;
  base::Ctx ctx_;
  base::DoneSignal done_;

  std::mutex mu_;
  std::int64_t base_ = 0;      // bytes of files yt-dlp finished earlier in this run
  std::int64_t cur_ = 0;       // of the file in transfer
  std::int64_t curTotal_ = 0;  // its size (0 unknown)
  std::int64_t expected_ = -1;  // the whole download's announced size
  std::string phase_;           // "receiving", "converting" or ""
  std::atomic<int> active_{0};
};

// The final file name: a media extension of the current name replaced by ext.
std::string ytFinalName(const std::string& current, const std::string& ext);
// The newest finished media file in folder (partial files skipped), or "".
std::string newestMedia(const std::string& folder);

}  // namespace vtl::ytdlp
