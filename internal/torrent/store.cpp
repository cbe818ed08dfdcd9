/*
 * Keeps two files per download in one folder, the .torrent and the resume data, and reads,
 * replaces or deletes them by ID. Both paths come from fileFor, so saving, loading and dropping
 * agree on the names. Writes go through writeInto, which makes the folder first, so a save needs
 * no earlier setup. Nothing is held in memory between calls.
 */
#include "internal/torrent/store.hpp"

#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/torrent/meta.hpp"

namespace vtl::torrent {

using base::Error;
using plat::joinPath;
using plat::removeRetry;

namespace {

// IDs are the manager's random hex; anything else never names a file here.
bool plainID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

// An ID that plainID turns down becomes "_", so "../x" gives "_.torrent" inside the folder and
// never a path outside it.
std::string fileFor(const std::string& dataDir, const std::string& id, const char* ext) {
  return joinPath(torrentsDir(dataDir), (plainID(id) ? id : std::string("_")) + ext);
}

Error writeInto(const std::string& dataDir, const std::string& path, std::string_view bytes) {
  if (Error e = plat::makeDirs(torrentsDir(dataDir), 0700)) return e;
  return plat::writeFileAtomic(path, bytes, 0600);
}

}  // namespace

std::string torrentsDir(const std::string& dataDir) { return joinPath(dataDir, "torrents"); }
std::string metaPath(const std::string& dataDir, const std::string& id) { return fileFor(dataDir, id, ".torrent"); }
std::string resumePath(const std::string& dataDir, const std::string& id) { return fileFor(dataDir, id, ".resume"); }

Error saveMeta(const std::string& dataDir, const std::string& id, std::string_view bytes) {
  // Checked before the write: bytes that do not parse leave an already stored .torrent untouched.
  if (auto m = readTorrent(bytes); !m) return m.error();
  return writeInto(dataDir, metaPath(dataDir, id), bytes);
}

base::Result<std::string> loadMeta(const std::string& dataDir, const std::string& id) {
  return plat::readFileWithBackup(metaPath(dataDir, id));
}

Error saveResume(const std::string& dataDir, const std::string& id, std::string_view bytes) {
  return writeInto(dataDir, resumePath(dataDir, id), bytes);
}

std::string loadResume(const std::string& dataDir, const std::string& id) {
  auto r = plat::readFileWithBackup(resumePath(dataDir, id));
  return r ? *r : std::string();
}

void dropResume(const std::string& dataDir, const std::string& id) {
  std::string p = resumePath(dataDir, id);
  // The backup has to go too, as loadResume reads with a fallback to it and could bring the
  // dropped data back.
  for (const std::string& f : {p, p + ".bak", p + ".tmp"}) (void)removeRetry(f);
}

void dropAll(const std::string& dataDir, const std::string& id) {
  dropResume(dataDir, id);
  std::string p = metaPath(dataDir, id);
  for (const std::string& f : {p, p + ".bak", p + ".tmp"}) (void)removeRetry(f);
}

}  // namespace vtl::torrent
