// Video-site pages through yt-dlp: reading its JSON answer leniently, turning
// the formats into a short list of choices, reading its error output into
// transfer error codes, and the calls themselves (the common arguments, the
// child's environment, starting it in a process group of its own and
// collecting its output).
//
// yt-dlp is always started from an argument list, never through a shell.
// A proxy user name and password never appear in the argument list (other
// users of the machine can read that): they reach yt-dlp as a configuration
// read from its standard input ("--config-locations -"), a pipe only this
// process holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/hls/hls_probe.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::model {
struct Settings;
}  // namespace vtl::model

namespace vtl::ytdlp {


struct ytFormat {
  std::string ID, Protocol;
  std::string Ext, VCodec, ACodec;  // lower case
  int Height = 0;
  double Size = 0, SizeApx = 0, TBR = 0;  // bytes, bytes, kbit/s
  bool HasDRM = false;
  bool video() const { return VCodec != "none"; }
  bool audio() const { return ACodec != "none"; }
};

struct ytInfo {
  std::string Type, Title, Thumbnail;
  double Duration = 0;
  bool IsLive = false;
  std::vector<ytFormat> Formats;
  std::string Ext;  // lower case
  int Height = 0;
  std::vector<ytInfo> Entries;
  int Count = 0;
};

// Bytes a strict JSON reader accepts: leading lines before the document
// dropped, NaN and Infinity outside strings made null.
std::string cleanJSON(std::string_view bytes);
// Reads a cleaned answer; fields of the wrong type keep their defaults.
base::Result<ytInfo> parseYTInfo(std::string_view json);

struct ytChoiceSet {
  std::vector<model::VideoFormat> formats;
  bool needFfmpeg = false;
  int bestHeight = 0;
};
ytChoiceSet ytChoices(const ytInfo& info, bool haveFfmpeg);
std::string labelFor(int height, std::string_view ext);
// The selector's alternatives that need no merging, joined by "/".
std::string singleFileSelector(std::string_view selector);
// The proposed base file name (without extension).
std::string videoBaseName(const std::string& title, const std::string& host);
// The transfer error for a failed call from its error output.
base::Error ytError(std::string_view errOut, const base::Error& procErr);

// ---- the calls ----

// Keeps the last 4096 bytes once it grows past 8192.
class tailBuffer {
 public:
  void write(const char* p, std::size_t n);
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string b_;
};

// What every yt-dlp call starts with, and the child's environment.
struct ytCall {
  std::vector<std::string> args;  // the common set with the proxy choice
  std::string config;             // text for standard input ("" none)
  std::vector<std::string> env;   // the whole environment
  // Set when yt-dlp must not run: a manual proxy whose address cannot be
  // read would otherwise be left out, and yt-dlp would go direct.
  base::Error refused;
};
// common: the fixed options and the proxy choice of the settings;
// denoPath: deno's path ("" when it is not installed).
ytCall ytCallFor(const model::Settings& s, const std::string& denoPath);

struct ytResult {
  base::Error err;   // start failure ("cannot start yt-dlp: ..."), exit status, or ctx's error
  bool started = false;
  bool stalled = false;  // killed for printing nothing for ytStall::after
  std::string errOut;  // the tail of standard error
};
// A bound on yt-dlp's silence: when it prints nothing (on either output)
// for `after` while `applies()` holds, its group is killed.
struct ytStall {
  std::chrono::milliseconds after{0};
  std::function<bool()> applies;  // called on the reading thread; null: always
};
// Runs yt-dlp with call.args + extra in a process group of its own; each
// line of standard output goes to onLine (lines over 1 MiB are dropped).
// When ctx ends the whole group is killed; the call returns once yt-dlp has
// been reaped. onStart runs once the child runs.
ytResult runYtdlp(const base::Ctx& ctx, const std::string& path, const ytCall& call,
                  const std::vector<std::string>& extra, const std::function<void(std::string_view)>& onLine,
                  const std::function<void()>& onStart = {}, const ytStall& stall = {});

// The probe of kind "video".
base::Result<model::ProbeResult> probeVideo(const hls::probeEnv& env, const base::Ctx& ctx, const model::ProbeRequest& req);

}  // namespace vtl::ytdlp
