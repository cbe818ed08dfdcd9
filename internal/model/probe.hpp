// What a probe is asked and what it answers: which streams or formats an
// address offers, for the add dialog to choose from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtl::model {

// One HLS choice as the interface gets it.
struct MediaVariant {
  std::string URL;
  std::string Label;
  int Width = 0, Height = 0;
  std::int64_t Bandwidth = 0;
  std::string AudioURL;
};

// One separate sound track to choose (an HLS rendition, a DASH adaptation set).
struct MediaAudio {
  std::string URL;
  std::string Label;
  std::string Lang;
};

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
  std::string Kind;  // "hls", "dash" or "ytdlp"
  std::string Title;
  double Duration = 0;
  std::string Thumbnail;
  std::vector<MediaVariant> Variants;  // best first
  std::vector<MediaAudio> Audios;      // in the stream's order, the default first
  std::vector<VideoFormat> Formats;
  bool Live = false;
  bool NeedFFmpeg = false;
  int BestHeight = 0;
  int ListCount = 0;
  std::string FileName;
};
// The JSON answer (optional keys left out when empty, zero or false).
std::string probeResultToJson(const ProbeResult& r);

}  // namespace vtl::model
