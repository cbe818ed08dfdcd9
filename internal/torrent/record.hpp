// What the kind registry asks of a torrent's record beside its runs: the
// address check, the record's own part, an uploaded .torrent file, the
// files a paused download has, and what goes when it is removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/model/types.hpp"

namespace vtl::torrent {

// An error (code "url") for a magnet link that names no torrent.
base::Error checkMagnet(std::string_view url);
// The record's torrent part; an add names a magnet link's download by its
// "dn" (else its hash) unless the user named it.
void setUpRecord(model::Download& d, bool added);
// A .torrent file given with the add: checked, kept in the data folder, and
// the download named and sized by it.
base::Error keepTorrentFile(const std::string& dataDir, model::Download& d, std::string_view file);
// The files of d as its .torrent lists them (what is here of each: all of
// a wanted file once complete, else -1, not known without a run).
std::vector<model::FileView> filesOfRecord(const std::string& dataDir, const model::Download& d);
// What the data folder keeps of d goes; with deleteFile and d complete,
// its files too (only those the torrent lists, then the folders they leave
// empty).
void forgetRecord(const std::string& dataDir, const model::Download& d, bool deleteFile);

}  // namespace vtl::torrent
