/*
 * Works out how far a job folder can be played by joining its metadata, the track file's index and
 * the loose piece files. readLocalStream walks each track from piece 0 and stops at the first
 * piece or section it cannot find, so ready has no gaps and complete() can compare plain counts.
 * It keeps no state between calls; each call looks at the folder afresh.
 */
#include "internal/hls/hls_local.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "internal/hls/hls_assemble.hpp"
#include "internal/hls/hls_folder.hpp"

namespace vtl::hls {

using base::Error;

namespace {

// Same order as the per-track lists in the metadata: counts[0] is v, counts[1] is a.
const char* const kTracks[] = {"v", "a"};

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The first bytes of a piece, to tell its type.
std::string headOf(const localBytes& b) {
  std::string head = fileHead(b.path, static_cast<std::size_t>(b.off + 4));
  return head.size() > static_cast<std::size_t>(b.off) ? head.substr(static_cast<std::size_t>(b.off)) : "";
}

}  // namespace

bool localStream::complete() const {
  if (tracks.empty()) return false;
  for (const auto& t : tracks)
    if (static_cast<int>(t.ready.size()) < t.total) return false;
  return true;
}

bool isTrackName(const std::string& name) { return name == "v" || name == "a"; }

base::Result<localStream> readLocalStream(const std::string& jobDir) {
  auto meta = readMeta(metaPath(jobDir));
  if (!meta || meta->counts.empty()) return Error::make("no stream pieces yet");
  localStream out;
  for (std::size_t ti = 0; ti < meta->counts.size() && ti < 2; ++ti) {
    localTrack t;
    t.name = kTracks[ti];
    t.total = static_cast<int>(meta->counts[ti]);
    const auto* durs = ti < meta->durs.size() ? &meta->durs[ti] : nullptr;
    const auto* maps = ti < meta->maps.size() ? &meta->maps[ti] : nullptr;
    std::string dir = jobDir + "/" + t.name, trackFile = jobDir + "/" + t.name + ".bin";
    std::int64_t size = fileSize(trackFile);
    // The size is taken before the index is read, so a span appended in between ends past it and
    // is left out of this answer.
    pieceIndex ix = size >= 0 ? readPieceIndex(trackFile, t.total, size) : pieceIndex{};
    if (durs)
      for (std::int64_t ms : *durs) t.longest = std::max(t.longest, static_cast<double>(ms) / 1000.0);
    // No usable durations: one second, the same length a piece without one gets.
    if (t.longest <= 0) t.longest = 1;
    for (int i = 0; i < t.total; ++i) {
      localTrack::piece p;
      p.dur = durs && static_cast<std::size_t>(i) < durs->size() ? static_cast<double>((*durs)[i]) / 1000.0 : 1.0;
      p.map = maps && static_cast<std::size_t>(i) < maps->size() ? (*maps)[i] : -1;
      if (auto f = ix.pieces.find(i); f != ix.pieces.end()) {
        p.at = {trackFile, f->second.start, f->second.end - f->second.start};
      } else {
        std::string own = piecePath(dir, i);
        std::int64_t n = fileSize(own);
        // With pieces 0, 1 and 3 there, ready ends after 1; an empty file counts as absent.
        if (n <= 0) break;
        p.at = {own, 0, n};
      }
      if (p.map >= 0 && !t.maps.count(p.map)) {
        // Looked up once per section; the break below comes before push_back, so a piece without
        // its section is not listed.
        std::string own = mapFilePath(dir, p.map);
        std::int64_t n = fileSize(own);
        if (n > 0) t.maps[p.map] = {own, 0, n};
        else if (auto f = ix.maps.find(p.map); f != ix.maps.end())
          t.maps[p.map] = {trackFile, f->second.start, f->second.end - f->second.start};
        else
          break;  // a section not at hand: the pieces from here on cannot be played yet
      }
      t.ready.push_back(std::move(p));
    }
    if (!t.ready.empty())
      t.ext = t.ready.front().map >= 0 ? ".m4s" : streamType(false, headOf(t.ready.front().at));
    else
      t.ext = maps && !maps->empty() && maps->front() >= 0 ? ".m4s" : ".ts";
    out.tracks.push_back(std::move(t));
  }
  return out;
}

}  // namespace vtl::hls
