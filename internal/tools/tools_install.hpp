// Installing the helper tools: where each one's release file and checksum
// list are published, the download (continued after an interruption), the
// SHA-256 check against the list, unpacking from a zip archive, and the
// atomic placement as an executable in the data folder's "tools".
//
// Nothing downloaded is unpacked or made executable before its digest
// matched the list. The result is written beside the target ("<name>.new" or
// the "<release file>.download") and renamed onto it, so the target is
// either the old tool, the new one, or absent; never half a file.
//
// State: `toolBox` holds, per tool, the running or last installation and the
// last version read. Its lock is a leaf: never held across network, file or
// process work, nor while taking the manager's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"
#include "internal/plat/plat.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::net {
class netState;
}  // namespace vtl::net
namespace vtl::model {
struct Settings;
}  // namespace vtl::model

namespace vtl::tools {


struct toolSpec {
  std::string base;     // the release folder's address, ending in "/"
  std::string asset;    // the release file in it
  std::string sums;     // the checksum list in it
  std::string zipFile;  // the executable inside the release file; "" for a plain executable
  int mb = 0;           // approximate size
};

// The published release of a tool for os/arch, if there is one.
std::optional<toolSpec> officialToolSpec(std::string_view name, std::string_view os, std::string_view arch);
// The same with every base address moved to mirror + "/" + name + "/" when a
// mirror is given.
std::optional<toolSpec> toolSpecFor(std::string_view name, std::string_view os, std::string_view arch,
                                    std::string_view mirror = {});
// The approximate size of a tool whatever the platform (35, 190, 50).
int toolApproxMB(std::string_view name);

// VTL_TOOLS_MIRROR trimmed and without trailing "/" ("" none).
std::string toolMirrorFrom(const plat::EnvFn& env);
// The platform installations are for: the build's own, or VTL_TOOLS_PLATFORM
// ("os/arch", both parts non-empty) when a mirror is set.
std::pair<std::string, std::string> toolPlatformFrom(const plat::EnvFn& env);
std::string toolMirror();
std::pair<std::string, std::string> toolPlatform();

// The digest the checksum list gives for file (lower case), or "".
std::string sumFor(std::string_view list, std::string_view file);
// SHA-256 of a whole file, lower-case hex.
base::Result<std::string> sha256File(const std::string& path);
// Writes the first non-folder entry of the archive whose last path element
// equals member (any case) to out (mode 0755), at most 1 GiB.
base::Error unzipOne(const std::string& archive, const std::string& member, const std::string& out);
// An existing file that is not a folder.
bool isFile(const std::string& path);

struct toolState {
  bool installing = false;
  double progress = 0;
  std::string err;
  std::string version, verKey;  // the last version read and the path|time it belongs to
  bool verBusy = false;
};

// The tools' states and the work done on them in the background (version
// reads, installs). That work runs on threads the box owns: close() refuses
// new work and waits for what still runs (the manager cancels it first), so
// none of it outlives the manager's Close.
// What the tools need from their owner.
struct toolEnv {
  std::string dataDir;  // tools are installed into its "tools" folder
  // The settings as they are now (the paths the user set); unset: none.
  std::function<std::shared_ptr<const model::Settings>()> settings;
  std::shared_ptr<net::netState> net;  // the transport installs fetch through
  base::Ctx ctx;                  // ends with the owner: installs and version reads stop
  std::function<void(const std::string&)> log;
};

class toolBox : public std::enable_shared_from_this<toolBox> {
 public:
  explicit toolBox(toolEnv env);

  std::mutex mu;  // guards st
  std::unordered_map<std::string, toolState> st;  // by tool name

  // yt-dlp, ffmpeg and deno in that order. A tool found at a new path or
  // with a new modification time has its version read in the background, so
  // the first listing after a change shows no version and later ones do.
  std::vector<ToolInfo> list();
  // Starts an installation into the data folder's "tools" and returns at
  // once. Fails only when the tool cannot be installed on this platform (or
  // no thread can be had); a second request while one runs does nothing.
  base::Error install(std::string_view name);
  // Where the tool is found now ("" nowhere).
  std::string path(std::string_view name) const;
  // The installation of name has reached fraction (0 to 1).
  void progress(std::string_view name, double fraction);

  // Starts fn on a thread counted by the box; an error when the box is
  // closed or no thread could be started (fn is then not run).
  base::Error spawn(std::function<void()> fn);
  // Takes no more work and waits at most limit for the work that runs;
  // true when all of it has ended.
  bool close(std::chrono::milliseconds limit);

 private:
  const toolEnv env_;
  std::mutex jobsMu_;  // orders spawn() against close()
  bool closed_ = false;
  base::WaitGroup jobs_;
};

using progressFn = std::function<void(double)>;

// A GET of at most limit bytes (60 s); a status other than 200 fails with
// "<file>: HTTP <status>".
base::Result<std::string> fetchSmall(net::netState& net, const base::Ctx& ctx, const std::string& url, std::size_t limit);
// The file at url into path in up to 5 attempts, each continuing from what
// is there already; progress gets the fraction received when the size is known.
// A file of more than maxBytes (announced, or received when nothing is
// announced) ends it at once with ErrTooLarge, the partial file deleted:
// a mirror serving an endless file fills no disk.
base::Error fetchFile(net::netState& net, const base::Ctx& ctx, const std::string& url, const std::string& path,
                      const progressFn& progress, std::int64_t maxBytes);
base::Error fetchOnce(net::netState& net, const base::Ctx& ctx, const std::string& url, const std::string& path,
                      std::int64_t present, const progressFn& progress, std::int64_t maxBytes);
extern const base::Error ErrTooLarge;
// The most a release file of a tool of about mb MB may be: a few times that.
std::int64_t toolDownloadBound(int mb);
// One whole installation into toolsDir.
base::Error installTool(toolBox& box, net::netState& net, const base::Ctx& ctx, std::string_view name,
                        const std::string& toolsDir, const toolSpec& spec);

}  // namespace vtl::tools
