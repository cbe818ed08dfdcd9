/*
 * Builds and reads back the small files that describe a download's job folder: the playlist
 * summary kept as JSON and the text index of byte spans in a track file. Both readers meet damaged
 * input by leaving out what does not fit, so a caller gets fewer entries, or no metadata, and no
 * error text. The path helpers just join names and do not touch the disk. pieceIndexLine sets the
 * line format that readPieceIndex scans, so the two must change together.
 */
#include "internal/hls/hls_folder.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/json.hpp"
#include "internal/plat/files.hpp"

namespace vtl::hls {

using plat::readFile;

std::string metaJson(const folderMeta& m) {
  base::Json j{{"variant", m.variant}, {"audio", m.audio}, {"counts", m.counts},
               {"first", m.first},     {"last", m.last},   {"durs", m.durs}};
  // Left out when empty; readMeta then gives an empty list again.
  if (!m.maps.empty()) j["maps"] = m.maps;
  return base::dumpJson(j);
}

std::optional<folderMeta> readMeta(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  base::Json j = base::parseJson(*text);
  if (!j.is_object()) return std::nullopt;
  folderMeta m;
  base::readField(j, "variant", m.variant);
  base::readField(j, "audio", m.audio);
  base::readField(j, "first", m.first);
  base::readField(j, "last", m.last);
  if (auto it = j.find("counts"); it != j.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_number_integer()) m.counts.push_back(c.get<std::int64_t>());
  if (auto it = j.find("durs"); it != j.end() && it->is_array())
    for (const auto& t : *it) {
      // The row is added before the type is checked, so row number and track number stay equal
      // even when an entry is not a list.
      auto& row = m.durs.emplace_back();
      if (t.is_array())
        for (const auto& d : t)
          if (d.is_number_integer()) row.push_back(d.get<std::int64_t>());
    }
  if (auto it = j.find("maps"); it != j.end() && it->is_array())
    for (const auto& t : *it) {
      auto& row = m.maps.emplace_back();
      if (t.is_array())
        for (const auto& d : t)
          if (d.is_number_integer()) row.push_back(d.get<int>());
    }
  return m;
}

std::string metaPath(const std::string& jobDir) { return jobDir + "/meta.json"; }

std::string piecePath(const std::string& trackDir, int idx) {
  char name[32];
  std::snprintf(name, sizeof name, "/%06d.seg", idx);
  return trackDir + name;
}

std::string mapFilePath(const std::string& trackDir, int map) {
  return trackDir + "/map" + std::to_string(map) + ".init";
}

std::string pieceIndexPath(const std::string& trackFile) { return trackFile + ".idx"; }

std::string pieceIndexLine(bool map, int idx, std::int64_t start, std::int64_t end) {
  return std::string(map ? "m " : "p ") + std::to_string(idx) + " " + std::to_string(start) + " " +
         std::to_string(end) + "\n";
}

pieceIndex readPieceIndex(const std::string& trackFile, int next, std::int64_t size) {
  pieceIndex out;
  auto text = readFile(pieceIndexPath(trackFile));
  if (!text) return out;
  const char* c = text->c_str();
  const char* end = c + text->size();
  while (c < end) {
    const char* nl = static_cast<const char*>(std::memchr(c, '\n', static_cast<std::size_t>(end - c)));
    if (!nl) break;  // a line cut short
    std::string line(c, nl);
    c = nl + 1;
    char kind = 0;
    int idx = 0;
    long long s = 0, e = 0;
    if (std::sscanf(line.c_str(), "%c %d %lld %lld", &kind, &idx, &s, &e) != 4) continue;
    // With size 1000, a span 900 to 1100 is dropped because those bytes are not in the file, while
    // 900 to 1000 is kept since end is exclusive.
    if (idx < 0 || s < 0 || e < s || e > size) continue;
    // A later line for the same index replaces the earlier one; next limits pieces, not sections.
    if (kind == 'p' && idx < next) out.pieces[idx] = {s, e};
    else if (kind == 'm') out.maps[idx] = {s, e};
  }
  return out;
}

std::string pieceIndexText(const pieceIndex& ix) {
  std::string out;
  for (const auto& [m, sp] : ix.maps) out += pieceIndexLine(true, m, sp.start, sp.end);
  for (const auto& [p, sp] : ix.pieces) out += pieceIndexLine(false, p, sp.start, sp.end);
  return out;
}

}  // namespace vtl::hls
