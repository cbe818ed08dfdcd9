// DASH streams for the stream tests, made once per build with ffmpeg beside
// the test binary (4 s of 128x96 and 64x48 picture and English sound in
// pieces of 1 s), one folder per way of listing the pieces:
//   "timeline"  SegmentTemplate with a SegmentTimeline and $Number%05d$
//   "number"    SegmentTemplate with a duration and $Number%05d$
//   "time"      SegmentTemplate with a SegmentTimeline and $Time$
//   "list"      SegmentList of SegmentURL addresses
//   "single"    one file per stream, SegmentList of byte ranges with an
//               Initialization range and no sourceURL (-single_file 1)
//   "indexed"   one file per stream with a "sidx" box, SegmentBase with an
//               indexRange, BaseURL at the MPD and representation levels
// Each folder holds "s.mpd".
#pragma once

#include <string>

#include "support/http_server.hpp"

namespace vtl::test {

struct DashMedia {
  bool ok = false;
  std::string why;
  std::string dir;  // the folders' parent
  double duration = 4;
};
// Made on first use; later calls give the same.
const DashMedia& dashMedia();

// Serves every file of a folder under prefix (manifests as
// application/dash+xml); the manifest's address.
std::string serveDash(HttpTestServer& srv, const std::string& prefix, const std::string& folder);

}  // namespace vtl::test
