// The outside programs of the media features: where each is found, and the
// calls this program makes of them (always from an argument list, never
// through a shell).
//
// Finding a tool, first hit wins: the setting naming it (ffmpegPath,
// ytdlpPath) when that is an existing file; the data folder's "tools"
// folder; "tools" beside the program's own executable; the PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vtl::model {
struct Settings;
}  // namespace vtl::model

namespace vtl::tools {


// The places a tool is looked for, passed in so the rule is testable.
struct toolRoots {
  std::string setting;  // the setting's path for this tool ("" none)
  std::string dataDir;
  std::string exePath;  // the running program's absolute path
  std::string pathVar;  // the PATH value
};
// The path of a usable executable called name, or "".
std::string toolPathFrom(std::string_view name, const toolRoots& roots);
// The same with the settings' paths (none: no setting), the data folder and
// this process's executable and PATH.
std::string toolPath(const model::Settings* s, const std::string& dataDir, std::string_view name);

// One helper tool as the interface sees it.
struct ToolInfo {
  std::string Name;  // "yt-dlp", "ffmpeg" or "deno"
  std::string Path;  // where it was found; "" when not found
  std::string Version;  // "" until read
  bool Installed = false;
  bool Installing = false;
  double Progress = 0;  // of the installation, 0 to 1
  std::string Error;    // the last installation's failure
  bool CanInstall = false;  // an installation source exists for this platform
  int ApproxMB = 0;         // download size, only when it can be installed
};
// The JSON list of the interface ("error" and "approxMB" left out when empty).
std::string toolsToJson(const std::vector<ToolInfo>& tools);


// The version text of a tool ("" when the call fails), at most 25 s.
std::string toolVersion(const base::Ctx& ctx, std::string_view name, const std::string& path);

struct toolRun {
  base::Error err;      // start failure, non-zero exit or missing output; ctx's error when cancelled
  std::string errTail;  // the last 300 bytes of the trimmed error output
};
// ffmpeg joining a stream (and a separate sound track when audio is not
// empty) into an MP4 at out without re-encoding. Killed when ctx ends, and
// when this program ends. While it runs, record (when not empty) names its
// process group, so that a later run can end one a crash left behind
// (endLeftover).
toolRun ffmpegJoin(const base::Ctx& ctx, const std::string& ffmpeg, const std::string& video,
                   const std::string& audio, const std::string& out, const std::string& record = "");

// Ends the process group a record of ffmpegJoin names, when that very
// process still runs, waits (at most 5 s) for it to be gone, and removes the
// record.
void endLeftover(const std::string& record);

// The playing time of a media file in seconds, read by ffprobe (beside
// ffmpeg, else on the PATH): a value, or an error when it cannot be read.
// Found false (and no error) when there is no ffprobe.
struct mediaProbe {
  bool found = false;
  double seconds = 0;
  base::Error err;
};
mediaProbe mediaDuration(const base::Ctx& ctx, const std::string& ffmpeg, const std::string& file);

}  // namespace vtl::tools
