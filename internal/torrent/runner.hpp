// torrentRunner: one run of a download of kind "torrent", through the
// session's library.
//
// A download run first gets the torrent's file list: from the data folder,
// else from its http(s) address (our own HTTP road, bounded) or, for a
// magnet link, from the swarm (the library fetches it, writing nothing,
// within a bound). The list is kept in the data folder and the download is
// named and placed by it. The files are then fetched into the work folder
// beside the part path (the part path followed by ".d"), under "content":
// nothing lands at the final name before every wanted piece is there and
// checked. Then the content is renamed into place under a free name, and
// the run ends complete; when the seeding setting asks for it, the owner
// starts a seeding run, which shares the files from their place until the
// setting is met or the run is stopped. While the download waits for its add
// dialog the torrent stays paused (the dialog shows its files).
//
// The library's resume data goes to the data folder after each batch of
// checked pieces, at the owner's journal ticks and when the run stops; it
// only ever names pieces written and checked before it was asked for.
//
// Locks: `mu_` guards what the run learnt (the file list, the counters, the
// job); a leaf lock, never held while calling the library or the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/sync.hpp"
#include "internal/engine/run.hpp"
#include "internal/model/config.hpp"
#include "internal/model/types.hpp"
#include "internal/net/net.hpp"
#include "internal/source/httpsrc.hpp"
#include "internal/torrent/meta.hpp"
#include "internal/torrent/session.hpp"

namespace vtl::torrent {

struct runConfig {
  std::string DataDir;
  // The session the run works in, started on first use (null: it could
  // not be started).
  std::function<std::shared_ptr<session>()> Session;
  // The request a .torrent at an http(s) address is fetched with (the
  // download's headers and login).
  source::httpSource::config Http;
  // The proxy an address would take (the settings' choice).
  std::function<base::Result<net::proxyChoice>(const std::string& url)> Proxy;
};

// Whether a download of size bytes that sent and seeded for so long goes
// on seeding by the settings.
bool seedsOn(const model::TorrentCfg& cfg, std::int64_t size, std::int64_t sent, std::int64_t seededMs);

// The session's network for these settings and proxy choice.
netConfig netConfigFor(const model::Settings& s, const net::proxyChoice& proxy, std::int64_t allRate);

class torrentRunner final : public engine::runner, public std::enable_shared_from_this<torrentRunner> {
 public:
  // Created by the owner with its lock held; does nothing but store.
  torrentRunner(std::shared_ptr<engine::runHost> host, runConfig cfg, engine::runTimes times = {});

  int connCount() override;
  std::vector<model::SegView> detail() override;
  std::vector<model::FileView> files() override;
  model::SwarmView swarm() override;
  base::DoneSignal& doneChan() override { return done_; }
  // Asks the library for resume data (the run writes it when it comes);
  // true when the record's counts changed.
  bool journal() override;
  std::pair<std::int64_t, std::int64_t> progress() override;
  void run() override;
  void stop() override { ctx_->cancel(); }

  static std::string workDir(const std::string& partPath) { return partPath + ".d"; }

 private:
  struct outcome {
    base::Error err;
    bool success = false;
    bool seed = false;
  };
  outcome execute();
  // The .torrent of the download, fetched when the data folder lacks it.
  base::Result<std::string> torrentFile(const model::Download& rec, const std::string& work);
  base::Result<std::string> fetchFile(const std::string& url);
  base::Result<std::string> fetchMetadata(const model::Download& rec, const std::string& work);
  // Names and places the download by its file list, the first time it is known.
  void nameByList(const metaInfo& info);
  outcome loop(const std::shared_ptr<job>& j, bool seeding);
  outcome complete(const std::shared_ptr<job>& j);
  void keepResume(const std::string& data);
  void noteCounts(const jobStatus& st);
  void saveCounts();

  std::shared_ptr<engine::runHost> host_;
  const runConfig cfg_;
  const engine::runTimes times_;
  base::Ctx ctx_;
  base::DoneSignal done_;

  std::mutex mu_;
  std::shared_ptr<session> ses_;
  std::shared_ptr<job> job_;
  metaInfo info_;
  std::vector<std::string> paths_;  // where each file lands inside the root
  bool haveInfo_ = false;
  std::string rootName_;
  std::vector<int> skip_;
  std::int64_t done_bytes_ = 0, wanted_ = -1;
  std::int64_t sentBefore_ = 0, sentNow_ = 0, upRate_ = 0;
  std::int64_t seedBefore_ = 0;
  std::chrono::steady_clock::time_point seedStart_{};
  int peers_ = 0, seeds_ = 0;
  bool seeding_ = false;
  std::atomic<bool> countsDirty_{false};
};

}  // namespace vtl::torrent
