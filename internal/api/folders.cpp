// Folder listing, folder creation, the system folder dialog and a
// category's folder.
#include "internal/api/folders.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/config.hpp"
#include "internal/model/filename.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/pick.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::api {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Expects a cleaned path, so there is no trailing slash to cut an empty name from: "/srv/films"
// gives "films". The root is answered first because cutting after its only slash would leave an
// empty label.
std::string lastElement(const std::string& clean) {
  if (clean == "/") return "/";
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Climbs from a cleaned absolute path to the nearest existing folder.
std::string climb(std::string p) {
  // The climb ends at a folder, at a path that is its own parent, or after 64 steps. The last two
  // can leave p as something that is not a folder, so existingDir tests the result again and
  // listDir lets opening it report the error.
  for (int i = 0; i < 64 && !plat::isDir(p); ++i) {
    std::string up = plat::parentDir(p);
    if (up == p) break;
    p = up;
  }
  return p;
}

Json entriesJson(const std::vector<fsEntry>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(Json{{"name", e.Name}, {"path", e.Path}});
  return out;
}

Json listJson(const fsList& l) {
  Json j{{"path", l.Path}, {"parent", l.Parent}, {"sep", l.Sep}, {"entries", entriesJson(l.Entries)},
         {"roots", entriesJson(l.Roots)}};
  if (!l.Error.empty()) j["error"] = l.Error;
  return j;
}

std::string defaultDirOf(const std::shared_ptr<manager::Manager>& m) {
  auto st = m->settings();
  // Without settings the result is an empty string, which listDir refuses as not absolute and
  // existingDir answers with "".
  return st ? st->DefaultDir : std::string();
}

}  // namespace

std::vector<fsEntry> fsRootsFrom(const std::string& downloads, const std::string& defaultDir,
                                 const std::string& home) {
  std::vector<fsEntry> out;
  auto add = [&](const std::string& name, const std::string& path) {
    // Places that are unset or do not exist as folders drop out here, so the calls below need no
    // checks of their own and their order is the order of the list.
    if (!path.empty() && plat::isDir(path)) out.push_back({name, path});
  };
  add("Downloads", downloads);
  // The default folder is left out when it is the Downloads folder, which is already listed. Its
  // label comes from the cleaned path, while the entry keeps the path as it was given.
  if (!defaultDir.empty() && defaultDir != downloads) add(lastElement(cleanPath(defaultDir)), defaultDir);
  if (!home.empty()) {
    for (const char* n : {"Desktop", "Documents", "Videos", "Music"}) add(n, plat::joinPath(home, n));
    add(lastElement(cleanPath(home)), home);
  }
  add("/", "/");
  return out;
}

std::vector<fsEntry> fsRoots(const std::string& defaultDir) {
  return fsRootsFrom(plat::DownloadsDir(), defaultDir, plat::processEnv("HOME"));
}

fsList listDir(const std::string& path, const std::string& defaultDir) {
  fsList l;
  // Filled before any check, so a refused or unreadable path still comes back with the quick
  // places to go on from.
  l.Roots = fsRoots(defaultDir);
  std::string p = plat::trimSpace(path);
  // Only a blank path falls back to the default folder. A relative one such as "films" is refused
  // below rather than replaced.
  if (p.empty()) p = defaultDir;
  if (p.empty() || p[0] != '/') {
    l.Error = "not an absolute path";
    return l;
  }
  // If "/srv/a/b" is asked for and only "/srv" exists, "/srv" is listed. Path carries the folder
  // really shown, so the caller must read it back instead of assuming its own request.
  p = climb(cleanPath(p));
  l.Path = p;
  if (p != "/") l.Parent = plat::parentDir(p);

  std::error_code ec;
  // The error_code form reports an unreadable folder without throwing. Path and Parent are set by
  // now, so the chooser can still go up from it.
  fs::directory_iterator it(p, ec);
  if (ec) {
    l.Error = "open " + p + ": " + ec.message();
    return l;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A failed increment also turns the iterator into the end iterator and ends the loop by itself,
  // so the error has to be looked at once more here. A partly read folder is then shown as an
  // error with no entries, not as a short list.
  if (ec) {
    l.Error = "read " + p + ": " + ec.message();
    names.clear();
  }
  // Sorting comes before the cap, so a very full folder keeps its first names and not whichever
  // the file system returned first. The order is by byte: "Z" comes before "a".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Only accepted folders count towards the cap; files and skipped names do not use it up.
    if (l.Entries.size() >= kMaxFsEntries) break;
    if (n.empty() || n[0] == '$') continue;
    std::string full = plat::joinPath(p, n);
    if (plat::isDir(full)) l.Entries.push_back({n, full});  // follows symbolic links
  }
  return l;
}

std::string existingDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  std::string p = climb(cleanPath(path));
  // Checked again because climb may give up on a path that is not a folder.
  return plat::isDir(p) ? p : "";
}

std::string fsListToJson(const fsList& l) { return base::dumpJson(listJson(l)); }

// ---------------------------------------------------------------- endpoints

Reply handlers::hFsList(Call& c) {
  std::string path = c.req.param("path");
  if (auto err = refuseNulPath(path)) return err;
  return listJson(listDir(path, defaultDirOf(c.s.m_)));
}

Reply handlers::hFsMkdir(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string path, name;
  base::readField(body, "path", path);
  base::readField(body, "name", name);
  if (auto err = refuseNulPath(path)) return err;
  path = plat::trimSpace(path);
  name = plat::trimSpace(name);
  // Unlike listing, creating has no fallback to the default folder: a blank or relative parent is
  // an error.
  if (path.empty() || path[0] != '/' || name.empty()) return newHTTPError(400, "invalid folder");
  std::string target = plat::joinPath(cleanPath(path), model::SanitizeFileName(name));
  if (auto err = plat::makeDirs(target, 0755)) return newHTTPError(400, "cannot create the folder: " + err.message());
  // The answer is the listing of the new folder itself, so its Path gives the name as it was made,
  // which sanitizing may have changed.
  return listJson(listDir(target, defaultDirOf(c.s.m_)));
}

Reply handlers::hFsPick(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string path;
  base::readField(body, "path", path);
  if (auto err = refuseNulPath(path)) return err;
  // An unusable start path falls back to the default folder. If that does not exist either, start
  // stays empty and is passed on like that.
  std::string start = existingDir(plat::trimSpace(path));
  if (start.empty()) start = existingDir(defaultDirOf(c.s.m_));

  bool vi = c.s.language() == "vi";
  std::string title = vi ? "Chọn thư mục lưu" : "Choose the folder to save to";
  std::string button = vi ? "Chọn thư mục này" : "Select this folder";

  auto pctx = base::Context::withCancel(c.ctx);
  {
    std::lock_guard lk(c.s.mu_);
    // A set pickCancel_ doubles as the mark that a dialog is open. Testing and setting it under
    // one lock keeps two requests from both opening one.
    if (c.s.pickCancel_) return newHTTPError(409, "a folder dialog is already open");
    c.s.pickCancel_ = [pctx] { pctx->cancel(); };
  }
  // Runs without mu_, since the dialog can stay open for long and hFsPickCancel needs that lock to
  // end it.
  auto picked = plat::PickFolder(pctx, start, title, button);
  {
    std::lock_guard lk(c.s.mu_);
    // Cleared before the result is looked at, whatever it is; otherwise each later request would
    // be answered with 409.
    c.s.pickCancel_ = nullptr;
  }
  pctx->cancel();

  if (!picked) {
    const Error& err = picked.error();
    // Closing the dialog without a choice is a normal answer. No dialog at all and other failures
    // both give "unsupported", but only the latter are logged and carry a message.
    if (err.is(plat::ErrNoFolderChosen)) return Json{{"canceled", true}};
    if (err.is(plat::ErrNoFolderDialog)) return Json{{"unsupported", true}};
    c.s.logf("folder dialog: %s", err.message().c_str());
    return Json{{"unsupported", true}, {"error", err.message()}};
  }
  const std::string& chosen = *picked;
  // existingDir climbs when the folder is missing, so the comparison fails for it: a chosen
  // "/srv/gone" comes back as "/srv" and is refused. Only a folder that exists under exactly its
  // cleaned path gets through.
  if (chosen.empty() || chosen[0] != '/' || existingDir(chosen) != cleanPath(chosen)) {
    c.s.logf("folder dialog: unusable answer %s", encodeJSON(Json(chosen)).c_str());
    return Json{{"unsupported", true}};
  }
  return Json{{"path", cleanPath(chosen)}};
}

Reply handlers::hFsPickCancel(Call& c) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(c.s.mu_);
    // The function is copied under the lock and called after it is released, so cancelling does
    // not run with mu_ held. With no dialog open the answer is still ok.
    cancel = c.s.pickCancel_;
  }
  if (cancel) cancel();
  return Json{{"ok", true}};
}

Reply handlers::hCategoryDir(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string id, dir;
  base::readField(body, "id", id);
  base::readField(body, "dir", dir);
  if (auto err = refuseNulPath(dir)) return err;
  if (auto err = c.s.m_->SetCategoryDir(id, dir)) return newHTTPError(400, err.message());
  // Read again after the change, so the reply shows the settings the manager now holds.
  auto st = c.s.m_->settings();
  Json settings = base::parseJson(model::settingsToJson(model::publicSettings(*st)));
  return Json{{"settings", settings}, {"rev", c.s.m_->SettingsRev()}};
}

}  // namespace vtl::api
