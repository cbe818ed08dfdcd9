// The probe operation: given an address and a kind, what can be downloaded
// there. Kind "hls" is answered from the playlist (its variants, or the one
// stream with its duration and whether it is live); kind "video" belongs to
// the video-site probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/hls/hls_playlist.hpp"

namespace vtl::core {

class Manager;

struct ProbeRequest {
  std::string URL, Kind, Referer, UserAgent, Cookie;
};

// One video-site choice.
struct VideoFormat {
  std::string Selector, Label, Ext;
  int Height = 0;
  std::int64_t Size = 0;
  bool Audio = false;
};

struct ProbeResult {
  std::string Kind;  // "hls" or "ytdlp"
  std::string Title;
  double Duration = 0;
  std::string Thumbnail;
  std::vector<MediaVariant> Variants;  // best first
  std::vector<VideoFormat> Formats;
  bool Live = false;
  bool NeedFFmpeg = false;
  int BestHeight = 0;
  int ListCount = 0;
  std::string FileName;
};
// The JSON answer (optional keys left out when empty, zero or false).
std::string probeResultToJson(const ProbeResult& r);

// Checks the address and dispatches by kind. The caller bounds ctx in time.
// Errors: "the address is not valid", "unknown kind", or a transfer error.
base::Result<ProbeResult> Probe(Manager& m, const base::Ctx& ctx, const ProbeRequest& req);
base::Result<ProbeResult> probeHLS(Manager& m, const base::Ctx& ctx, const ProbeRequest& req);

}  // namespace vtl::core
