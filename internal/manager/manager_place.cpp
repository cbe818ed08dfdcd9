// Where a download goes: its folder by category, a unique file name and the
// part-file path, and the folder helpers shared by adding and moving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/httptext.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"

namespace vtl::manager {

namespace fs = std::filesystem;
namespace httptext = base::httptext;
using base::Error;
using plat::makeDirs;
using plat::samePath;
namespace code = model::code;
namespace status = model::status;
using model::Download;
using model::Settings;
using model::makeSrcErr;
using model::randomToken;
using model::typedDir;
using model::uniqueName;

namespace {

std::string cleanPath(const std::string& p) {
  if (p.empty()) return p;
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool pathExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string Manager::absDir(std::string_view text) const {
  std::string d = typedDir(text);
  if (d.empty()) return d;
  if (d[0] != '/') d = joinPath(settings()->DefaultDir, d);
  return cleanPath(d);
}

Error Manager::usableDir(const std::string& folder) {
  auto fail = [&](const Error& cause) {
    return makeSrcErr({.Code = code::Folder,
                       .Msg = "the folder " + folder + " cannot be used: " + cause.message(),
                       .Fatal = true,
                       .Cause = cause});
  };
  if (auto e = makeDirs(folder, 0755)) return fail(e);
  std::string probe = joinPath(folder, ".vtl-check-" + randomToken(6));
  int fd = -1;
  for (int tries = 0;; ++tries) {
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) break;
    // Out of open files for a moment: that says nothing about the folder,
    // and the download will wait for a descriptor itself.
    if (tries == 9) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return fail(Error::fromErrno("create a test file", errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return fail(Error::fromErrno("remove the test file", errno));
  return {};
}

Error Manager::CheckDir(std::string_view text) const {
  std::string d = absDir(text);
  return d.empty() ? Error() : usableDir(d);
}

namespace {

// A name that joins a folder as one plain element (the cleaned joined path
// is then the cleaned folder, "/" and the name).
bool plainName(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; }

std::string dirKeyOf(const std::string& dir) {
  std::string k = httptext::lower(cleanPath(dir));
  if (!k.empty() && k.back() != '/') k += '/';
  return k;
}

// The key of folder joined with name: the folder's key and the name in lower
// case for a plain name, else the whole path cleaned.
std::string pathKey(const std::string& dirKey, const std::string& dir, const std::string& name) {
  if (plainName(name)) return dirKey + httptext::lower(name);
  return httptext::lower(cleanPath(joinPath(dir, name)));
}

}  // namespace

void Manager::refreshIndexesLocked() {
  if (nameEntries_ > 2 * items_.size() + 1024) {  // mostly stale: start again
    names_.clear();
    nameEntries_ = 0;
    nameHints_.clear();
    for (auto& [id, it] : items_) it->indexed = false;
    namesAll_ = true;
  }
  if (urlEntries_ > 2 * items_.size() + 1024) {
    urls_.clear();
    urlEntries_ = 0;
    for (auto& [id, it] : items_) it->urlIndexed = false;
    namesAll_ = true;
  }
  auto fileURLs = [this](const std::string& id, item& it) {
    const Download& d = it.d;
    if (it.urlIndexed && it.urlSeen == d.URL && it.finalSeen == d.FinalURL) return;
    it.urlSeen = d.URL;
    it.finalSeen = d.FinalURL;
    it.urlIndexed = true;
    urls_[d.URL].push_back({id, &it});
    ++urlEntries_;
    if (!d.FinalURL.empty() && d.FinalURL != d.URL) {
      urls_[d.FinalURL].push_back({id, &it});
      ++urlEntries_;
    }
  };
  auto look = [this, &fileURLs](const std::string& id, item& it) {
    it.nameDirty = false;
    fileURLs(id, it);
    const Download& d = it.d;
    bool done = d.Status == status::Completed;
    if (it.indexed && it.doneSeen == done && it.nameSeen == d.FileName && it.dirSeen == d.Dir) return;
    if (it.indexed && !it.doneSeen) nameHints_.clear();  // its old name is free now
    if (!it.indexed || it.dirSeen != d.Dir) it.dirKey = dirKeyOf(d.Dir);
    it.dirSeen = d.Dir;
    it.nameSeen = d.FileName;
    it.doneSeen = done;
    it.nameKey = pathKey(it.dirKey, d.Dir, d.FileName);
    it.indexed = true;
    if (done) return;
    names_[it.nameKey].push_back({id, &it});
    ++nameEntries_;
  };
  if (namesAll_) {
    for (auto& [id, it] : items_) look(id, *it);
  } else {
    for (const auto& e : namesDirty_) {
      auto live = items_.find(e.id);
      if (live != items_.end() && live->second.get() == e.it) look(e.id, *live->second);
    }
  }
  namesDirty_.clear();
  namesAll_ = false;
}

bool Manager::nameUsedLocked(const std::string& key, const std::string& id) {
  auto f = names_.find(key);
  if (f == names_.end()) return false;
  auto& v = f->second;
  bool used = false;
  for (size_t i = 0; i < v.size();) {
    auto live = items_.find(v[i].id);
    bool valid = live != items_.end() && live->second.get() == v[i].it && !v[i].it->doneSeen &&
                 v[i].it->nameKey == key;
    if (!valid) {
      v[i] = std::move(v.back());
      v.pop_back();
      --nameEntries_;
      continue;
    }
    if (v[i].id != id) used = true;
    ++i;
  }
  if (v.empty()) names_.erase(f);
  return used;
}

// The list's side of the test is one lookup in the name index per candidate,
// so a search does no path work for the copies that came before; a name
// free in the list is judged by what `disk` says of it, and one it says
// nothing of (the list changed since the disk was asked, or more names are
// taken on the disk than were asked about) ends the search without a name.
std::optional<std::string> Manager::uniqueNameLocked(const std::string& folder, const std::string& name,
                                                     const std::string& id, const diskNames& disk) {
  refreshIndexesLocked();
  auto self = items_.find(id);
  const item* me = self == items_.end() ? nullptr : self->second.get();
  std::string dirKey = dirKeyOf(folder);
  std::string baseKey = pathKey(dirKey, folder, name);
  const int from = nameSearchFromLocked(baseKey, dirKey, name, me);
  if (disk.folder != folder) return std::nullopt;
  int tried = 0, usedUpTo = from - 1;  // numbered names from 1 used in the list
  bool unknown = false;
  auto taken = [&](const std::string& cand) {
    int n = tried++ == 0 ? 0 : from + tried - 2;  // the name itself, then the numbers from `from`
    if (nameUsedLocked(pathKey(dirKey, folder, cand), id)) {
      if (n == usedUpTo + 1) usedUpTo = n;
      return true;
    }
    auto known = disk.names.find(cand);
    if (known == disk.names.end()) {
      unknown = true;
      return false;  // ends the search; its result is not used
    }
    const diskNames::seen& on = known->second;
    if (on.exists && !(me && me->replace)) return true;
    if (!on.part) return false;
    if (!me) return true;
    return !samePath(me->d.PartPath, joinPath(folder, cand) + ".vtlpart");
  };
  std::string got = uniqueName(name, taken, from);
  if (unknown) return std::nullopt;
  if (usedUpTo >= from && plainName(name)) nameHints_[baseKey] = usedUpTo + 1;
  return got;
}

int Manager::nameSearchFromLocked(const std::string& baseKey, const std::string& dirKey, const std::string& name,
                                  const item* me) const {
  if (!plainName(name)) return 1;
  auto h = nameHints_.find(baseKey);
  if (h == nameHints_.end()) return 1;
  // Uses a name in this folder other than the name itself (keys of a folder's
  // names start with the folder's key).
  bool holdsOneHere =
      me && me->indexed && !me->doneSeen && me->nameKey != baseKey && me->nameKey.rfind(dirKey, 0) == 0;
  return holdsOneHere ? 1 : h->second;
}

diskNames Manager::probeNames(const std::string& folder, const std::string& name, const std::string& id,
                              std::size_t ahead) {
  diskNames out;
  out.folder = folder;
  std::vector<std::string> cands;
  {
    std::lock_guard lk(mu_);
    refreshIndexesLocked();
    std::string dirKey = dirKeyOf(folder);
    auto self = items_.find(id);
    const item* me = self == items_.end() ? nullptr : self->second.get();
    int from = nameSearchFromLocked(pathKey(dirKey, folder, name), dirKey, name, me);
    // One walk: the names that no other download uses, until kAhead of them.
    (void)uniqueName(
        name,
        [&](const std::string& cand) {
          if (nameUsedLocked(pathKey(dirKey, folder, cand), id)) return true;
          cands.push_back(cand);
          return cands.size() < ahead;
        },
        from);
  }
  for (const auto& c : cands) {
    std::string path = joinPath(folder, c);
    out.names[c] = {pathExists(path), pathExists(path + ".vtlpart")};
  }
  return out;
}

std::string Manager::nameFor(const itemPtr& it, const std::function<std::string(const Download&)>& folderOf,
                             const std::string& name,
                             const std::function<void(Download&, const std::string&)>& apply) {
  std::string id = copyOf(it).ID;
  // Should the disk hold more of the numbered names than were asked about,
  // the next look asks about four times as many.
  for (std::size_t ahead = 3;; ahead *= 4) {
    std::string folder;
    {
      std::lock_guard lk(mu_);
      folder = folderOf(it->d);
    }
    diskNames disk = probeNames(folder, name, id, ahead);
    {
      std::lock_guard lk(mu_);
      // The folder may have changed meanwhile (a move, new settings).
      if (folderOf(it->d) == folder) {
        if (auto got = uniqueNameLocked(folder, name, id, disk)) {
          apply(it->d, *got);
          bumpLocked(*it);
          dirty();
          return *got;
        }
      }
    }
    if (ahead > (std::size_t{1} << 20)) ahead = std::size_t{1} << 20;
  }
}

std::string Manager::placeDirOf(const Settings& snap, const Download& d) {
  std::string dir = d.DirLocked ? d.Dir : CategoryFor(snap, d.FileName).Dir;
  if (dir.find_first_not_of(" \t\r\n") == std::string::npos) dir = snap.DefaultDir;
  return dir;
}

bool Manager::placeLocked(item& it, const diskNames& disk) {
  Download& d = it.d;
  auto snap = settings();
  std::string dir = placeDirOf(*snap, d);
  auto name = uniqueNameLocked(dir, d.FileName, d.ID, disk);
  if (!name) return false;
  if (!d.DirLocked || d.Category.empty() || !categoryByID(*snap, d.Category))
    d.Category = CategoryFor(*snap, d.FileName).ID;
  d.Dir = dir;
  d.FileName = *name;
  d.PartPath = joinPath(d.Dir, d.FileName) + ".vtlpart";
  return true;
}

void Manager::placeItem(const itemPtr& it) {
  std::string name = copyOf(it).FileName;
  auto snap = settings();
  nameFor(
      it, [&](const Download& d) { return placeDirOf(*snap, d); }, name,
      [&](Download& d, const std::string& got) {
        if (!d.DirLocked || d.Category.empty() || !categoryByID(*snap, d.Category))
          d.Category = CategoryFor(*snap, d.FileName).ID;
        d.Dir = placeDirOf(*snap, d);
        d.FileName = got;
        d.PartPath = joinPath(d.Dir, d.FileName) + ".vtlpart";
      });
}

}  // namespace vtl::manager
