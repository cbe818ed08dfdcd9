// Where the files of a torrent land. A torrent's paths come from outside:
// each element goes through the naming rules of every other file name (no
// "/" inside an element, no control characters, device names guarded, at
// most 200 bytes), "." and ".." and empty elements are dropped, and two
// files that would share a place (or a file where another file needs a
// folder) are numbered apart. What comes out is always relative and below
// the download's own folder, whatever the torrent says.
#pragma once

#include <string>
#include <vector>

#include "internal/torrent/meta.hpp"

namespace vtl::torrent {

// The deepest folder nesting kept inside a torrent's folder; deeper
// elements are joined into the last kept one.
inline constexpr int kMaxDepth = 32;

// One path per file of m (in its order), relative to the download's root:
// for a torrent of one file, "" (the file is the root itself); "" for the
// filler files too.
std::vector<std::string> safePaths(const metaInfo& m);

// The name a torrent's download takes when the user gave none.
std::string rootName(const metaInfo& m);

}  // namespace vtl::torrent
