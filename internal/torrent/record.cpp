/*
 * Fills, lists and clears the torrent part of a download's record without needing a running
 * torrent. The .torrent bytes kept in the data folder under the download's ID are the common
 * source: adding a file stores them, and listing or removing files parses them again and derives
 * the same places through safePaths(). That only works while those bytes exist, so removal reads
 * them before it drops them.
 */
#include "internal/torrent/record.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/model/filename.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/torrent/meta.hpp"
#include "internal/torrent/names.hpp"
#include "internal/torrent/store.hpp"

namespace vtl::torrent {

namespace fs = std::filesystem;
using base::Error;
namespace status = model::status;
using model::Download;
using model::FileView;
using model::TorrentInfo;

Error checkMagnet(std::string_view url) {
  auto m = readMagnet(url);
  return m ? Error() : m.error();
}

// An existing torrent part is left as it is. With added, an address that is not a magnet link
// changes neither hash nor name, because readMagnet() then fails.
void setUpRecord(Download& d, bool added) {
  d.HLS.reset();
  d.YT.reset();
  if (!d.BT) d.BT = TorrentInfo{};
  if (!added) return;
  if (auto m = readMagnet(d.URL)) {
    d.BT->Hash = m->hash;
    if (!d.NameLocked) d.FileName = model::SanitizeFileName(!m->name.empty() ? m->name : "magnet " + m->hash.substr(0, 12));
  }
}

Error keepTorrentFile(const std::string& dataDir, Download& d, std::string_view file) {
  auto m = readTorrent(file);
  if (!m) return m.error();
  // Stored before d is touched, so a failed check or write leaves the record unchanged.
  if (Error e = saveMeta(dataDir, d.ID, file)) return Error::wrap("cannot keep the .torrent file", e);
  if (!d.BT) d.BT = TorrentInfo{};
  d.BT->Meta = true;
  d.BT->Hash = m->hash;
  if (!d.NameLocked) d.FileName = rootName(*m);
  d.Size = m->total;
  return {};
}

std::vector<FileView> filesOfRecord(const std::string& dataDir, const Download& d) {
  std::vector<FileView> out;
  auto file = loadMeta(dataDir, d.ID);
  if (!file) return out;
  auto m = readTorrent(*file);
  if (!m) return out;
  std::vector<std::string> paths = safePaths(*m);
  const std::vector<int> skip = d.BT ? d.BT->Skip : std::vector<int>{};
  const bool complete = d.Status == status::Completed;
  for (std::size_t i = 0; i < m->files.size(); ++i) {
    if (m->files[i].pad) continue;
    FileView f;
    // The position in the torrent's full list, filler included, which is also how Skip counts.
    f.Index = static_cast<int>(i);
    f.Path = m->multi ? paths[i] : d.FileName;
    f.Size = m->files[i].size;
    // The binary search needs Skip in ascending order.
    f.Wanted = !std::binary_search(skip.begin(), skip.end(), f.Index);
    f.Done = complete ? (f.Wanted ? f.Size : 0) : -1;
    out.push_back(std::move(f));
  }
  return out;
}

void forgetRecord(const std::string& dataDir, const Download& d, bool deleteFile) {
  if (deleteFile && d.Status == status::Completed && !d.FileName.empty() && !d.Dir.empty()) {
    std::string root = plat::joinPath(d.Dir, d.FileName);
    auto file = loadMeta(dataDir, d.ID);
    auto m = file ? readTorrent(*file) : base::Result<metaInfo>(Error::make("no file list"));
    std::error_code ec;
    if (m && m->multi) {
      std::vector<std::string> paths = safePaths(*m);
      std::vector<fs::path> dirs;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Filler has no place of its own; joined to root, its empty path would point at the
        // download's folder itself.
        if (paths[i].empty()) continue;
        fs::path p = fs::path(root) / paths[i];
        (void)plat::removeRetry(p.string());
        // Climbs while the path is longer than root: for root "/d/T" and the file "/d/T/a/b/x" it
        // collects "/d/T/a/b" and "/d/T/a".
        for (fs::path up = p.parent_path(); up.string().size() > root.size(); up = up.parent_path()) dirs.push_back(up);
      }
      // The deepest first; a folder that still holds something stays.
      std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        const std::string &x = a.string(), &y = b.string();
        // A folder's path is longer than its parent's, so length puts children first. Equal
        // lengths sort by text, which brings duplicates together for unique().
        return x.size() != y.size() ? x.size() > y.size() : x < y;
      });
      dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
      // fs::remove() refuses a folder that is not empty, so files the torrent does not list
      // survive, and the refusal is ignored.
      for (const auto& dir : dirs) fs::remove(dir, ec);
      fs::remove(root, ec);
    } else if (fs::is_regular_file(root, ec)) {
      // One file, or a list that is gone: only a plain file is removed.
      (void)plat::removeRetry(root);
    }
  }
  // Runs whether or not files were deleted, and last, because the file list read above is part of
  // what goes.
  dropAll(dataDir, d.ID);
}

}  // namespace vtl::torrent
