// Where a download goes: its folder by category, a unique file name and the
// part-file path, and the folder helpers shared by adding and moving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/core/files.hpp"
#include "internal/core/filename.hpp"
#include "internal/core/manager.hpp"
#include "internal/core/srcerror.hpp"

namespace vtl::core {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Works on the text alone: "/a/./b/../c/" becomes "/a/c", without asking the disk or resolving
// links; a lone "/" stays.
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
  // Looks at the entry itself, so a symlink whose target is gone still occupies the name.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Ignores letter case, so "/d/A.zip" and "/d/a.zip/" count as one path, even where the volume
// could keep both.
bool Manager::samePath(const std::string& a, const std::string& b) {
  std::string x = cleanPath(a), y = cleanPath(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char c, char d) {
           return std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(d));
         });
}

std::string Manager::absDir(std::string_view text) const {
  std::string d = typedDir(text);
  if (d.empty()) return d;
  // Relative text lands under the default folder: "films" with "/data" gives "/data/films".
  if (d[0] != '/') d = joinPath(settings()->DefaultDir, d);
  return cleanPath(d);
}

// Creates the folder if needed and leaves it there, then proves it writable by making and removing
// a small file.
Error Manager::usableDir(const std::string& folder) {
  auto fail = [&](const Error& cause) {
    return makeSrcErr("folder", "the folder " + folder + " cannot be used: " + cause.message(), true, false, 0, {},
                      cause);
  };
  if (auto e = makeDirs(folder, 0755)) return fail(e);
  std::string probe = joinPath(folder, ".vtl-check-" + randomToken(6));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("create a test file", errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return fail(Error::fromErrno("remove the test file", errno));
  return {};
}

Error Manager::CheckDir(std::string_view text) const {
  std::string d = absDir(text);
  return d.empty() ? Error() : usableDir(d);
}

// The caller holds mu_, since items_ is read throughout; an id not in the list simply has no
// claims of its own.
std::string Manager::uniqueNameLocked(const std::string& folder, const std::string& name, const std::string& id) {
  auto self = items_.find(id);
  const item* me = self == items_.end() ? nullptr : self->second.get();
  auto taken = [&](const std::string& cand) {
    std::string path = joinPath(folder, cand);
    for (const auto& [otherID, other] : items_) {
      // A completed download holds its name only through its file on disk, checked below.
      if (otherID == id || other->d.Status == status::Completed) continue;
      if (samePath(joinPath(other->d.Dir, other->d.FileName), path)) return true;
    }
    // A download that replaces its old file may keep that file's name.
    if (pathExists(path) && !(me && me->replace)) return true;
    std::string part = path + ".vtlpart";
    if (!pathExists(part)) return false;
    if (!me) return true;
    // An existing part file blocks the name unless it is this download's own.
    return !samePath(me->d.PartPath, part);
  };
  return uniqueName(name, taken);
}

std::string Manager::uniqueNameFor(const itemPtr& it, const std::string& dir, const std::string& name) {
  std::lock_guard lk(mu_);
  return uniqueNameLocked(dir, name, it->d.ID);
}

// Needs mu_ held. The order matters: the category may set the folder, the free name depends on the
// folder, and the part path on both.
void Manager::placeLocked(item& it) {
  Download& d = it.d;
  auto snap = settings();
  if (d.DirLocked) {
    // With a locked folder the category is only a label: a known one is kept, and Dir is not
    // changed.
    if (d.Category.empty() || !categoryByID(*snap, d.Category)) d.Category = CategoryFor(*snap, d.FileName).ID;
  } else {
    Category c = CategoryFor(*snap, d.FileName);
    d.Category = c.ID;
    d.Dir = c.Dir;
  }
  if (d.Dir.find_first_not_of(" \t\r\n") == std::string::npos) d.Dir = snap->DefaultDir;
  d.FileName = uniqueNameLocked(d.Dir, d.FileName, d.ID);
  d.PartPath = joinPath(d.Dir, d.FileName) + ".vtlpart";
}

}  // namespace vtl::core
