// DASH manifests (MPD) read into the model the stream runner downloads: each
// representation becomes a list of pieces (address, byte range, duration)
// with its initialisation section, like an HLS media playlist, so the same
// workers, journal and assembly fetch it.
//
// Supported: static manifests of one or more periods; SegmentTemplate with
// $RepresentationID$, $Number$, $Time$, $Bandwidth$ (with widths such as
// $Number%05d$), with and without SegmentTimeline; SegmentList with
// SegmentURL addresses or byte ranges; SegmentBase with an indexRange (the
// pieces come from the "sidx" box, see applySegmentIndex; one period only);
// BaseURL at each level, relative and absolute. Refused with a clear error:
// dynamic (live) manifests, content protection, text that is not an MPD, a
// template without an end, piece addresses that are not web addresses, more
// pieces than an HLS playlist may hold. The XML is read by pugixml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/hls/hls_playlist.hpp"

namespace vtl::hls {

struct dashRep {
  std::string key;  // "<adaptation set>.<id>": names it among the others
  std::string id;
  bool audio = false;
  std::int64_t bandwidth = 0;
  int width = 0, height = 0;
  std::string codecs, lang, name;
  hlsMedia media;
  // SegmentBase with an index: its pieces come from the index box at
  // indexURL [indexStart, indexEnd] (inclusive), fetched by the caller.
  std::string indexURL;
  std::int64_t indexStart = -1, indexEnd = -1;
  bool needsIndex() const { return indexStart >= 0; }
};

struct dashManifest {
  bool dynamic = false;
  bool drm = false;
  double duration = 0;  // seconds, 0 unknown
  std::vector<dashRep> reps;  // picture and sound, in manifest order
  // The choices as HLS variants and renditions (addresses from variantURL
  // and audioURL), for the same labels and order.
  hlsMaster master(std::string_view manifestURL) const;
  const dashRep* byURL(std::string_view url) const;
  dashRep* byURL(std::string_view url) {
    return const_cast<dashRep*>(static_cast<const dashManifest*>(this)->byURL(url));
  }
};

// The address a representation is known by: the manifest's, with
// "#video=KEY" or "#audio=KEY".
std::string dashRepURL(std::string_view manifestURL, const dashRep& r);

// Errors are plain texts: "not a DASH manifest", "the manifest lists no
// streams", and the refusals above.
base::Result<dashManifest> parseMPD(std::string_view text, std::string_view baseURL);

// Fills in the pieces of a representation with an index from the bytes of
// its "sidx" box (the box starts the bytes).
base::Error applySegmentIndex(dashRep& rep, std::string_view bytes);

// Seconds of an ISO 8601 duration ("PT1H2M3.5S"); negative when it does
// not read.
double isoDuration(std::string_view text);

}  // namespace vtl::hls
