// The torrent library's session: one per manager, started by the first
// torrent run (its listen port opens then) and closed with the manager. It
// holds every torrent that runs or seeds, each as a `job` that its run
// drives. The library's own types stay inside session.cpp.
//
// Threads: a thread of the session takes the library's notices (alerts) and
// hands each to its job; runs call a job's methods from their own threads.
// `mu_` of the session guards its job index and settings; a job's lock
// guards what the notices told it. Both are leaf locks: nothing else is
// taken under them, and no disk or network work happens under them. Calls
// into the library may wait for its network thread; none is made with a
// lock of ours held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/model/types.hpp"

namespace vtl::torrent {

// The session's network, from the settings and the proxy in use.
struct netConfig {
  int port = 0;  // 0: a random port of 49152-65535
  bool dht = true, pex = true, lsd = true, upnp = false;
  std::string encryption = "prefer";  // "prefer", "require" or "off"
  // The proxy for peers and trackers: "" none, else scheme://host:port.
  std::string proxyURL, proxyUser, proxyPass;
  // The limits all downloads share, bytes per second; 0 none.
  std::int64_t downRate = 0, upRate = 0;
  bool operator==(const netConfig&) const = default;
};

// What one torrent is doing, as the library says.
struct jobStatus {
  bool hasMeta = false;
  bool checking = false;  // its files are being checked against the pieces
  bool finished = false;  // every wanted piece is here and checked
  std::int64_t wantedDone = 0, wanted = 0;
  std::int64_t sentNow = 0;  // bytes sent since the job began
  std::int64_t upRate = 0, downRate = 0;
  int peers = 0, seeds = 0;
  std::string error;  // the library's failure, "" none
  bool diskFull = false;
  bool fileError = false;  // the failure is one of the disk
};

struct addParams {
  std::string meta;    // the stored .torrent; empty: its file list is fetched (magnet)
  std::string magnet;  // the magnet link, for its trackers and peers; may be empty
  std::string savePath;
  // Where each file goes under savePath (one per file; "" keeps the
  // library's own path: only for filler files).
  std::vector<std::string> paths;
  std::vector<int> skip;  // files not wanted
  std::string resume;     // the library's resume data; "" none
  bool paused = false;
  bool metadataOnly = false;  // fetch the file list, write nothing
  std::int64_t downLimit = 0, upLimit = 0;
};

class session;

class job {
 public:
  virtual ~job() = default;
  virtual jobStatus status() = 0;
  // The stored form of the .torrent once the file list is known, else "".
  virtual std::string metadata() = 0;
  // Bytes of each file that are here.
  virtual std::vector<std::int64_t> fileProgress() = 0;
  // The piece map in at most `buckets` parts of the whole.
  virtual std::vector<model::SegView> pieceMap(int buckets) = 0;
  virtual void setSkip(const std::vector<int>& skip, int files) = 0;
  virtual void setLimits(std::int64_t down, std::int64_t up) = 0;
  virtual void setPaused(bool on) = 0;
  virtual void setSequential(bool on) = 0;
  // Pieces that passed their check since the last call.
  virtual int takeFinishedPieces() = 0;
  // Asks for resume data; the answer comes through takeResume.
  virtual void requestResume() = 0;
  // The resume data that came since the last call, "" none.
  virtual std::string takeResume() = 0;
  // Asks for resume data and waits for it (at most wait); "" none.
  virtual std::string resumeNow(std::chrono::milliseconds wait) = 0;
  // Returns once the library told something of this torrent, after upTo,
  // or when ctx ends.
  virtual void waitEvent(const base::Ctx& ctx, std::chrono::milliseconds upTo) = 0;
  // Takes the torrent out of the session (its files stay) and waits for
  // the library to let go of them (at most wait).
  virtual void remove(std::chrono::milliseconds wait) = 0;
};

using LogFunc = std::function<void(const std::string&)>;

class session {
 public:
  virtual ~session() = default;
  static std::shared_ptr<session> make(LogFunc log);
  // Applies cfg; cheap when it is the one in force.
  virtual void configure(const netConfig& cfg) = 0;
  // What the interface should say of the session's network, as codes
  // joined by ",": "proxytcp" (the proxy carries TCP only: no DHT, uTP or
  // local discovery), "port" (the listen port could not be opened); "" none.
  virtual std::string note() = 0;
  // An error for a proxy the library cannot use at all (peers would go
  // around it): no torrent runs then.
  virtual base::Error proxyRefusal() = 0;
  virtual base::Result<std::shared_ptr<job>> add(const addParams& p) = 0;
  // Ends every torrent and the library's threads (bounded).
  virtual void close() = 0;
};

// The proxy settings of cfg as the library can take them: the refusal for
// a proxy it cannot use, else "" or a note of what goes without it.
struct proxyPlan {
  base::Error refusal;
  std::string note;
};
proxyPlan planProxy(const netConfig& cfg);

}  // namespace vtl::torrent
