// Folder browsing for the interface's own folder chooser: listings of
// sub-folders (never files), the quick places, and the nearest existing
// folder of a path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vtl::api {

inline constexpr std::size_t kMaxFsEntries = 3000;

struct fsEntry {
  std::string Name;
  std::string Path;
};

struct fsList {
  std::string Path;    // the folder listed; empty when the request was refused
  std::string Parent;  // empty at the root
  std::string Sep = "/";
  std::vector<fsEntry> Entries;  // sub-folders by name, at most kMaxFsEntries
  std::vector<fsEntry> Roots;
  std::string Error;  // why the folder could not be read
};

// The quick places that exist as folders: Downloads, the default folder,
// Desktop, Documents, Videos, Music, the home folder and "/".
std::vector<fsEntry> fsRootsFrom(const std::string& downloads, const std::string& defaultDir,
                                 const std::string& home);
// fsRootsFrom with the user's own folders.
std::vector<fsEntry> fsRoots(const std::string& defaultDir);

// The sub-folders of path (empty: defaultDir), or of its nearest existing
// ancestor. Never fails: problems are in Error.
fsList listDir(const std::string& path, const std::string& defaultDir);

// The first existing folder from path (cleaned) upwards; "" for a relative
// path or when none exists.
std::string existingDir(const std::string& path);

// JSON of a listing as the interface reads it.
std::string fsListToJson(const fsList& l);

}  // namespace vtl::api
