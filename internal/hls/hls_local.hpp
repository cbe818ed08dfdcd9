// What a stream download's job folder can play now, for its local stream
// address: per track, the pieces there in order from the first, and where
// each one's bytes lie (in the track file or a file of its own). Reads the
// folder only (hls_folder.hpp), so it answers for a paused download as for
// a running one; the runner may write meanwhile, and a piece file that is
// deleted after its bytes were appended is found in the track file next time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::hls {

struct localBytes {
  std::string path;
  std::int64_t off = 0, len = 0;
};

struct localTrack {
  std::string name;  // "v" or "a"
  int total = 0;     // pieces of the stream
  struct piece {
    localBytes at;
    double dur = 0;
    int map = -1;
  };
  std::vector<piece> ready;            // the first pieces, as far as all are there
  std::map<int, localBytes> maps;      // the sections those pieces need
  std::string ext;                     // ".ts", ".aac", or ".m4s" with sections
  double longest = 0;                  // the longest piece of all, in seconds
};

struct localStream {
  std::vector<localTrack> tracks;
  bool complete() const;
};

// Errors: the folder holds no stream (not yet, or not any more).
base::Result<localStream> readLocalStream(const std::string& jobDir);
// Whether the name is one of a track ("v", "a").
bool isTrackName(const std::string& name);

}  // namespace vtl::hls
