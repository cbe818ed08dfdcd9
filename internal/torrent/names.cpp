#include "internal/torrent/names.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/model/filename.hpp"

namespace vtl::torrent {

using model::SanitizeFileName;

namespace {

std::vector<std::string> elementsOf(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == "." || e == "..") continue;
    out.push_back(SanitizeFileName(e));
  }
  return out;
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Places compare without regard to ASCII case: on a volume that ignores it
// ("A" and "a" the same file) no two files may meet either.
std::string key(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> safePaths(const metaInfo& m) {
  std::vector<std::string> out(m.files.size());
  if (!m.multi) return out;
  std::set<std::string> files, dirs;
  std::unordered_map<std::string, std::string> placedDir;  // cleaned folder -> where it went
  auto taken = [&](const std::string& parent) {
    return [&, parent](const std::string& name) {
      std::string k = key(join(parent, name));
      return files.count(k) > 0 || dirs.count(k) > 0;
    };
  };
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const metaFile& f = m.files[i];
    if (f.pad) continue;
    std::vector<std::string> el = elementsOf(f.path);
    // The first element is the torrent's own name: the download's root
    // takes its place.
    if (!el.empty()) el.erase(el.begin());
    if (el.empty()) el.push_back("download");
    if (static_cast<int>(el.size()) > kMaxDepth) {
      std::string tail;
      for (std::size_t k = kMaxDepth - 1; k < el.size(); ++k) tail += (tail.empty() ? "" : "_") + el[k];
      el.resize(kMaxDepth - 1);
      el.push_back(SanitizeFileName(tail));
    }
    std::string cleaned, placed;
    for (std::size_t k = 0; k + 1 < el.size(); ++k) {
      cleaned = join(cleaned, el[k]);
      if (auto p = placedDir.find(cleaned); p != placedDir.end()) {
        placed = p->second;
        continue;
      }
      std::string name = el[k];
      // A file already holds this place: the folder takes a free name.
      if (files.count(key(join(placed, name)))) name = model::uniqueName(name, taken(placed), 1);
      placed = join(placed, name);
      dirs.insert(key(placed));
      placedDir[cleaned] = placed;
    }
    std::string name = el.back();
    if (taken(placed)(name)) name = model::uniqueName(name, taken(placed), 1);
    std::string path = join(placed, name);
    files.insert(key(path));
    out[i] = path;
  }
  return out;
}

std::string rootName(const metaInfo& m) {
  if (m.multi) return SanitizeFileName(m.name.empty() ? "torrent" : m.name);
  for (const auto& f : m.files)
    if (!f.pad) {
      auto el = elementsOf(f.path);
      return el.empty() ? std::string("download") : el.back();
    }
  return "download";
}

}  // namespace vtl::torrent
