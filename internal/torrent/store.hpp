// A torrent's own files in the data folder: its .torrent (as it came, or
// the file list a magnet link fetched) and the library's resume data, under the download's
// ID in "torrents". Both are written atomically (a crash leaves the old or
// the new one); the resume data only ever vouches for pieces that were
// checked and written before it was.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace vtl::torrent {

std::string torrentsDir(const std::string& dataDir);
std::string metaPath(const std::string& dataDir, const std::string& id);
std::string resumePath(const std::string& dataDir, const std::string& id);

// Stores the .torrent of download id once it reads as one.
base::Error saveMeta(const std::string& dataDir, const std::string& id, std::string_view bytes);
// The stored .torrent, or an error that isNotExist knows when there is none.
base::Result<std::string> loadMeta(const std::string& dataDir, const std::string& id);
base::Error saveResume(const std::string& dataDir, const std::string& id, std::string_view bytes);
// The resume data; "" when there is none (or none that can be read).
std::string loadResume(const std::string& dataDir, const std::string& id);
void dropResume(const std::string& dataDir, const std::string& id);
// Everything the data folder keeps of download id.
void dropAll(const std::string& dataDir, const std::string& id);

}  // namespace vtl::torrent
