// Adding downloads: the address and its kind, the file name, category,
// folder and queue, pending confirmation dialogs and their time-outs.
#include <algorithm>

#include "internal/engine/segrun.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/checksum.hpp"
#include "internal/model/filename.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/ytdlp/ytdlp.hpp"

namespace vtl::manager {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using plat::removeRetry;
using plat::samePath;
namespace kind = model::kind;
namespace status = model::status;
using model::Category;
using model::Download;
using model::HeaderMap;
using model::NameFromURL;
using model::SanitizeFileName;
using model::Settings;
using model::categoryByID;
using model::newDownloadTemplate;
using model::parseChecksum;
using model::randomToken;
using net::parseURL;
using net::withoutPassword;
using engine::looksGeneric;

namespace {

constexpr size_t kMaxURL = 16384;

// Request headers never taken from a caller (compared in lower case).
bool forbiddenHeader(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const names[] = {"host",    "content-length", "connection", "range", "accept-encoding",
                                      "transfer-encoding", "upgrade", "te", "trailer", "keep-alive",
                                      "proxy-authorization", "proxy-connection", "if-range", "expect"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// The extension of a name: from its last "." after the last "/", dot included.
std::string extOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

// The login of a new download: a password written in the address is kept
// only in its protected form; the address keeps the user name, the login
// moves to the download's own. Returns the password to keep.
Result<std::string> takeLogin(const AddRequest& req, const net::urlParts& u, Download& d) {
  std::string user = req.User, pass = req.Pass;
  if (!u.Pass.empty()) {
    d.URL = withoutPassword(d.URL);
    if (user.empty()) user = u.User;
    if (pass.empty() && user == u.User) pass = u.Pass;
  }
  d.User = user;
  if (!pass.empty()) {
    auto enc = plat::Protect(pass);
    if (!enc) return Error::wrap("cannot store the password", enc.error());
    d.PassEnc = *enc;
  }
  return pass;
}

// The caller's request headers (those it may set) and cookie, kept
// protected on disk.
Error takeHeaders(const AddRequest& req, Download& d) {
  HeaderMap headers;
  for (const auto& [name, value] : req.Headers) {
    std::string n = plat::trimSpace(name);
    if (!n.empty() && !forbiddenHeader(n)) headers[n] = value;
  }
  if (std::string c = plat::trimSpace(req.Cookie); !c.empty()) headers["Cookie"] = c;
  if (headers.empty()) return {};
  auto enc = Manager::protectHeaders(headers);
  if (!enc) return Error::wrap("cannot store the request headers", enc.error());
  d.HeadersEnc = *enc;
  d.Headers = std::make_shared<const HeaderMap>(std::move(headers));
  return {};
}

// The file name: the caller's (kept as given), else the address's, else the
// page title for media and for names that say nothing.
void nameFile(const AddRequest& req, const kindEntry& k, Download& d) {
  if (std::string n = plat::trimSpace(req.FileName); !n.empty()) {
    d.FileName = SanitizeFileName(n);
    d.NameLocked = true;
    return;
  }
  d.FileName = NameFromURL(d.URL);
  if (!d.Title.empty() && (k.media || looksGeneric(d.FileName)))
    d.FileName = SanitizeFileName(d.Title + extOf(NameFromURL(d.URL)));
}

// The category and its folder, unless the caller named a folder; media go
// to the video (or music) category by default.
void chooseCategory(const AddRequest& req, const kindEntry& k, const Settings& snap, Download& d) {
  if (!d.Dir.empty()) {
    if (categoryByID(snap, req.Category)) d.Category = req.Category;
    return;
  }
  const Category* c = categoryByID(snap, req.Category);
  if (!c && k.media) c = categoryByID(snap, req.AudioOnly ? "music" : "video");
  if (!c) return;
  d.Category = c->ID;
  d.Dir = c->Dir;
  d.DirLocked = true;
}

}  // namespace

base::Result<Download> Manager::recordForAdd(const AddRequest& req, std::string& pass) {
  std::string url = plat::trimSpace(req.URL);
  auto u = parseURL(url);
  const kindEntry* own = kindOwning(url);
  if (own) {
    // An address of a kind's own form, without a host (a magnet: link).
    if (url.size() > kMaxURL) return Error::make("the address is too long");
    if (Error e = own->checkAddress(url)) return e;
  } else if (!u || u->Host.empty()) {
    return Error::make("the address is not valid");
  }
  auto kindOf = own ? base::Result<const kindEntry*>(own) : kindForAdd(*u, req.Kind);
  if (!kindOf) return kindOf.error();
  const kindEntry& k = **kindOf;
  if (url.size() > kMaxURL) return Error::make("the address is too long");

  auto snap = settings();
  Download d = newDownloadTemplate();
  d.ID = randomToken(6);
  d.URL = url;
  d.Kind = std::string(k.name);
  d.Created = nowMs();
  d.Referer = plat::trimSpace(req.Referer);
  d.UserAgent = plat::trimSpace(req.UserAgent);
  d.Title = plat::trimSpace(req.Title);
  d.Desc = req.Desc;
  d.PageURL = req.PageURL;
  d.OpenDone = req.OpenDone;
  d.Pending = req.Pending;
  if (req.SizeHint > 0) d.Size = req.SizeHint;
  // A magnet: link has no host, nor a login in it.
  auto login = takeLogin(req, u ? *u : net::urlParts{}, d);
  if (!login) return login.error();
  pass = std::move(*login);
  if (Error e = takeHeaders(req, d)) return e;
  if (req.MaxConns > 0) d.MaxConns = std::min(req.MaxConns, 32);
  if (auto c = parseChecksum(req.Checksum)) d.Checksum = model::Checksum{c->algo, c->expected, "", false, false};
  nameFile(req, k, d);
  k.setUp(d, *snap, &req);
  // Only a part file of byte ranges has an order to keep; a stream is
  // fetched in order anyway.
  if (k.storage == "part") {
    if (req.Sequential) {
      d.Sequential = *req.Sequential;
    } else if (snap->SequentialMedia) {
      std::string cat = model::CategoryFor(*snap, d.FileName).ID;
      d.Sequential = cat == "video" || cat == "music";
    }
  }
  d.StreamKey = randomToken(16);

  if (std::string dir = absDir(req.Dir); !dir.empty()) {
    if (auto e = usableDir(dir)) return e;
    d.Dir = dir;
    d.DirLocked = true;
  }
  chooseCategory(req, k, *snap, d);

  // What the add brings beside the address (an uploaded .torrent), kept
  // before the download is placed by the name it gives.
  if (k.prepare)
    if (Error e = k.prepare(dir_, d, req)) return e;

  if (std::string q = plat::trimSpace(req.Queue); queueByID(*snap, q)) d.Queue = q;
  if (!req.Start && !req.Pending && d.Queue.empty()) d.Queue = "main";
  return d;
}

Error Manager::insertNew(const itemPtr& it, bool startNow) {
  auto snap = settings();
  // The disk is asked about the likely names before the lock is taken (and
  // again about more of them, should those not do).
  for (std::size_t ahead = 3;; ahead = std::min<std::size_t>(ahead * 4, std::size_t{1} << 20)) {
    diskNames disk = probeNames(placeDirOf(*snap, it->d), it->d.FileName, it->d.ID, ahead);
    std::lock_guard lk(mu_);
    if (closed_) return ErrShuttingDown;
    if (!placeLocked(*it, disk)) continue;
    if (!it->d.Queue.empty()) it->d.QPos = nextQPosLocked();
    if (!startNow) it->d.Status = std::string(status::Queued);
    if (it->d.Pending) it->pendSince = steadyNow();
    items_.emplace(it->d.ID, it);
    order_.push_back(it->d.ID);
    bumpLocked(*it);
    return {};
  }
}

base::Result<View> Manager::Add(const AddRequest& req) {
  std::string pass;
  auto rec = recordForAdd(req, pass);
  if (!rec) return rec.error();
  bool startNow = req.Start || req.Pending;
  auto it = std::make_shared<item>();
  it->pass = std::move(pass);
  it->d = std::move(*rec);
  if (Error e = insertNew(it, startNow)) return e;
  if (startNow) {
    std::lock_guard op(it->opMu);
    if (auto e = startItem(it, "user")) logf("start %s: %s", it->d.ID.c_str(), e.message().c_str());
  }
  // The answer shows the download as added, not as its run has made it by
  // the time the list is written.
  View v;
  {
    std::lock_guard lk(mu_);
    v = viewLocked(*it);
  }
  if (Error e = persist()) {
    // Not on disk, so not added: a download the answer refuses must not
    // turn up later.
    forgetUnsaved(it);
    return e;
  }
  if (!v.d.Pending) emit(Event{"added", v.d.ID, v.d.FileName, "", "", "", ""});
  tickQueuesSoon();
  checkExists(v);
  return v;
}

Error Manager::Confirm(const std::string& id, const ConfirmRequest& req) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  std::unique_lock lk(mu_);
  std::string folder = absDir(req.Dir);
  if (!folder.empty() && !samePath(folder, it->d.Dir)) {
    lk.unlock();
    if (auto e = usableDir(folder)) return e;
    lk.lock();
  }
  auto snap = settings();
  Download& d = it->d;
  std::string name = plat::trimSpace(req.FileName);
  if (!name.empty()) name = SanitizeFileName(name);
  if (const Category* c = categoryByID(*snap, req.Category)) {
    d.Category = c->ID;
    if (folder.empty() && !samePath(c->Dir, d.Dir)) folder = c->Dir;
  }
  bool move = (!folder.empty() && !samePath(folder, d.Dir)) || (!name.empty() && name != d.FileName);
  bool variantChanged = d.HLS && !req.Variant.empty() && req.Variant != d.HLS->Variant;
  // The files of a torrent the user left out; its run takes them up.
  if (d.BT && req.Skip) d.BT->Skip = *req.Skip;
  if (variantChanged) {
    d.HLS->Variant = req.Variant;
    d.HLS->AudioURL = req.AudioURL;
    d.HLS->Label = req.Label;
  }
  d.Desc = req.Desc;
  d.Pending = false;
  if (std::string q = plat::trimSpace(req.Queue); queueByID(*snap, q)) d.Queue = q;
  if (req.Later && d.Queue.empty()) d.Queue = "main";
  if (!d.Queue.empty() && d.QPos == 0) d.QPos = nextQPosLocked();
  bumpLocked(*it);
  bool completed = d.Status == status::Completed;
  lk.unlock();

  if (move || variantChanged || (req.Later && !completed)) stopAndWait(it, StopIntent::internal);
  if (variantChanged) {
    Download copy;
    {
      std::lock_guard l2(mu_);
      it->d.Segments.clear();
      it->d.Done = 0;
      it->d.Size = -1;
      it->d.HLS->Total = it->d.HLS->DoneSeg = 0;
      bumpLocked(*it);
      copy = it->d;
    }
    cleanupJobFiles(copy);
  }
  Error err;
  if (move) err = relocate(it, folder, name);
  std::string path, fileName;
  bool hasRunner;
  {
    std::lock_guard l3(mu_);
    if (req.Later && it->d.Status != status::Completed) {
      it->d.Status = std::string(status::Queued);
      it->d.RetryAt = 0;
      bumpLocked(*it);
    }
    path = it->d.Dir + "/" + it->d.FileName;
    fileName = it->d.FileName;
    completed = it->d.Status == status::Completed;
    hasRunner = it->run != nullptr;
  }
  if (!req.Later && !completed && !hasRunner) {
    Error e = startItem(it, "user");
    if (!err) err = e;
  }
  if (Error e = persist()) return e;
  emit(Event{"added", id, fileName, "", "", "", ""});
  if (completed) emit(Event{"completed", id, fileName, path, "", "", ""});
  tickQueuesSoon();
  return err;
}

void Manager::forgetUnsaved(const itemPtr& it) {
  std::lock_guard op(it->opMu);
  stopAndWait(it, StopIntent::internal);
  Download d;
  {
    std::lock_guard lk(mu_);
    auto f = items_.find(it->d.ID);
    if (f == items_.end() || f->second != it) return;
    d = it->d;
    items_.erase(f);
    nameHints_.clear();
    order_.erase(std::remove(order_.begin(), order_.end(), d.ID), order_.end());
    removedSinceSave_.push_back(d.ID);
    tombs_.push_back({d.ID, ++rev_});
  }
  // Its run has only just begun: nothing the user kept is in its files.
  if (!d.PartPath.empty()) (void)removeRetry(d.PartPath);
  cleanupJobFiles(d);
  if (const kindEntry* k = kindNamed(d.Kind); k && k->forget) k->forget(dir_, d, false);
}

void Manager::TouchPending(const std::string& id) {
  std::lock_guard lk(mu_);
  auto f = items_.find(id);
  if (f == items_.end() || !f->second->d.Pending) return;
  f->second->dlgSeen = steadyNow();
  f->second->dlgEver = true;
}

void Manager::tickPending() {
  auto t = steadyNow();
  std::vector<std::string> abandoned;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_) {
      item& it = *items_.at(id);
      if (!it.d.Pending) continue;
      if (it.dlgEver && t - it.dlgSeen > 150s) {
        abandoned.push_back(id);
      } else if (!it.dlgEver && t - it.pendSince > 90s) {
        it.d.Pending = false;
        bumpLocked(it);
      }
    }
  }
  // Confirmed meanwhile (the dialog answered late): kept.
  // A file it completed meanwhile was saved: nobody asked to delete it.
  for (const auto& id : abandoned) (void)DiscardPending(id, false);
}

}  // namespace vtl::manager
