// Operations on existing downloads. Each holds the download's opMu from start
// to end (including the wait for its run to stop) and takes the manager's
// lock only in short sections between the steps.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/checksum.hpp"
#include "internal/model/filename.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::manager {

namespace fs = std::filesystem;
using base::Error;
using plat::makeDirs;
using plat::moveFile;
using plat::removeRetry;
using plat::renameRetry;
using plat::renameRetryShort;
using plat::samePath;
namespace kind = model::kind;
namespace status = model::status;
using model::Checksum;
using model::Download;
using model::Resumability;
using model::SanitizeFileName;
using model::clampRate;
using model::parseChecksum;
using net::parseURL;
using net::withoutPassword;
using engine::runner;

namespace {

constexpr size_t kTombsMax = 2000, kTombsKeep = 1500;

std::string trim(std::string_view s) { return plat::trimSpace(s); }

std::optional<Checksum> checksumFromText(std::string_view text) {
  auto p = parseChecksum(text);
  if (!p) return std::nullopt;
  Checksum c;
  c.Algo = p->algo;
  c.Expected = p->expected;
  return c;
}

// A download's job folder (stream pieces, video work files) goes with its
// part path. A folder cannot be renamed onto another volume: there it is
// copied beside the target under a temporary name, renamed into place, and
// the source removed last.
Error moveJobFolder(const std::string& from, const std::string& to) {
  Error renamed = renameRetryShort(from, to);
  if (!renamed || renamed.sysErrno() != EXDEV) return renamed;
  std::string tmp = to + ".tmp";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  fs::copy(from, tmp, fs::copy_options::recursive, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return Error::fromErrno("copy " + from, ec.value());
  }
  if (Error e = renameRetry(tmp, to)) {
    fs::remove_all(tmp, ec);
    return e;
  }
  fs::remove_all(from, ec);
  return {};
}

bool validDownloadURL(const std::string& url) {
  auto u = parseURL(url);
  return u && !u->Host.empty() && (u->Scheme == "http" || u->Scheme == "https" || u->Scheme == "ftp");
}

}  // namespace

bool Manager::stopAndWait(const itemPtr& it, StopIntent intent) {
  std::shared_ptr<runner> r;
  {
    std::lock_guard lk(mu_);
    if (!it->run) return false;
    it->stopIntent = intent;
    r = it->run;
  }
  r->stop();
  r->doneChan().wait();
  return true;
}

void Manager::cleanupJobFiles(const Download& d) {
  const kindEntry* k = kindNamed(d.Kind);
  if (d.PartPath.empty() || !k || k->storage != "job") return;
  std::error_code ec;
  fs::remove_all(d.PartPath + ".d", ec);
}

Error Manager::Remove(const std::string& id, bool deleteFile) { return removeItem(id, deleteFile, false); }

Error Manager::DiscardPending(const std::string& id, bool deleteFile) { return removeItem(id, deleteFile, true); }

Error Manager::removeItem(const std::string& id, bool deleteFile, bool onlyPending) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  if (onlyPending) {
    // Confirm clears Pending under the same opMu, so the answer holds until
    // the download is gone.
    std::lock_guard lk(mu_);
    if (!it->d.Pending) return ErrNotPending;
  }
  stopAndWait(it, StopIntent::internal);
  std::optional<Download> d;
  {
    std::lock_guard lk(mu_);
    auto f = items_.find(id);
    if (f != items_.end() && f->second == it) {
      d = it->d;
      items_.erase(f);
      nameHints_.clear();  // its name is free now
      order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
      removedSinceSave_.push_back(id);
      tombs_.push_back({id, ++rev_});
      if (tombs_.size() > kTombsMax) tombs_.erase(tombs_.begin(), tombs_.end() - kTombsKeep);
    }
  }
  if (!d) return ErrNotFound;
  it->written->ring();  // a reader of its stream address ends now
  // Files go only once the removal is saved: a crash in between must not
  // bring back a download whose part file is already deleted.
  Error saved = persist([rec = std::move(*d), deleteFile, dataDir = dir_] {
    // What the kind keeps of its own (a torrent's files once complete).
    const kindEntry* k = kindNamed(rec.Kind);
    if (k && k->forget) k->forget(dataDir, rec, deleteFile);
    if (rec.Status != status::Completed) {
      if (!rec.PartPath.empty()) (void)removeRetry(rec.PartPath);
      cleanupJobFiles(rec);
    } else if (deleteFile && !(k && k->forget)) {
      (void)removeRetry(rec.Dir + "/" + rec.FileName);
    }
  });
  tickQueuesSoon();
  return saved;
}

Error Manager::Pause(const std::string& id) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  if (stopAndWait(it, StopIntent::pause)) return persist();
  {
    std::lock_guard lk(mu_);
    auto& d = it->d;
    if (d.Status == status::Queued || d.Status == status::Error) {
      d.Status = std::string(status::Paused);
      d.RetryAt = 0;
      if (queueRunningLocked(d.Queue)) d.QueueSkip = true;
      bumpLocked(*it);
    }
  }
  return persist();
}

Error Manager::Start(const std::string& id) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  Error e = startItem(it, "user");
  Error saved = persist();
  return e ? e : saved;
}

Error Manager::Restart(const std::string& id) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  stopAndWait(it, StopIntent::internal);
  bool wasCompleted;
  Download old;
  {
    std::lock_guard lk(mu_);
    auto& d = it->d;
    old = d;
    wasCompleted = d.Status == status::Completed;
    d.Segments.clear();
    d.Done = 0;
    d.Size = -1;
    d.ETag.clear();
    d.LastMod.clear();
    d.Finished = d.ActiveMs = d.AvgSpeed = 0;
    d.SampleCheck = false;
    d.Err.clear();
    d.ErrCode.clear();
    d.RetryAt = 0;
    d.Retries = 0;
    d.Resumable = Resumability::unknown;
    d.Status = std::string(status::Paused);
    if (d.Checksum && d.Checksum->Auto) d.Checksum.reset();
    else if (d.Checksum) {
      d.Checksum->Actual.clear();
      d.Checksum->OK = false;
    }
    if (d.HLS) d.HLS->Total = d.HLS->DoneSeg = 0;
    // A second Restart before the first one finished still replaces the
    // finished file that is there.
    it->replace = d.Replace = wasCompleted || it->replace;
    bumpLocked(*it);
  }
  if (!wasCompleted) {
    if (!old.PartPath.empty()) (void)removeRetry(old.PartPath);
    cleanupJobFiles(old);
  }
  if (wasCompleted) {
    std::lock_guard lk(mu_);
    it->d.PartPath = it->d.Dir + "/" + it->d.FileName + ".vtlpart";
    bumpLocked(*it);
  } else {
    placeItem(it);
  }
  Error e = startItem(it, "user");
  Error saved = persist();
  return e ? e : saved;
}

Error Manager::relocate(const itemPtr& it, const std::string& folder, const std::string& name) {
  std::string oldDir, oldName, oldPart, newDir, newName, newPart;
  bool completed = false;
  std::string n, f;
  {
    std::lock_guard lk(mu_);
    auto& d = it->d;
    n = SanitizeFileName(name.empty() ? d.FileName : name);
    f = folder.empty() ? d.Dir : folder;
    if (samePath(f + "/" + n, d.Dir + "/" + d.FileName) && n == d.FileName) return {};
  }
  // The free name is looked for on the disk with the lock released.
  nameFor(
      it, [&](const Download&) { return f; }, n,
      [&](Download& d, const std::string& got) {
        oldDir = d.Dir;
        oldName = d.FileName;
        oldPart = d.PartPath;
        completed = d.Status == status::Completed;
        d.Dir = f;
        d.FileName = got;
        newDir = d.Dir;
        newName = d.FileName;
        newPart = newDir + "/" + newName + ".vtlpart";
      });
  // The file that moves, if there is one.
  std::string from, to;
  std::error_code ec;
  if (completed) {
    from = oldDir + "/" + oldName;
    to = newDir + "/" + newName;
  } else if (!oldPart.empty()) {
    from = oldPart;
    to = newPart;
  }
  if (!from.empty() && !fs::exists(from, ec)) from.clear();
  if (!from.empty()) {
    // Saved before the file is touched, so the next start can tell where
    // it is if a crash cuts the move short (see settleMove).
    {
      std::lock_guard lk(mu_);
      it->d.MoveFrom = from;
      it->d.MoveTo = to;
      bumpLocked(*it);
    }
    // Even inside a SaveGroup: the note must be on disk before the file moves.
    if (Error e = waitSaved()) {
      std::lock_guard lk(mu_);
      auto& d = it->d;
      d.MoveFrom.clear();
      d.MoveTo.clear();
      d.Dir = oldDir;
      d.FileName = oldName;
      bumpLocked(*it);
      return e;
    }
  }
  Error err = makeDirs(newDir, 0755);
  if (!err && !from.empty()) err = moveFile(from, to);
  if (!err && !completed && !oldPart.empty() && fs::is_directory(oldPart + ".d", ec))
    err = moveJobFolder(oldPart + ".d", newPart + ".d");
  {
    std::lock_guard lk(mu_);
    auto& d = it->d;
    d.MoveFrom.clear();
    d.MoveTo.clear();
    if (err) {
      d.Dir = oldDir;
      d.FileName = oldName;
    } else {
      d.NameLocked = d.DirLocked = true;
      if (!completed) d.PartPath = newPart;
      auto snap = settings();
      if (!categoryByID(*snap, d.Category)) d.Category = CategoryFor(*snap, d.FileName).ID;
    }
    bumpLocked(*it);
  }
  dirty();
  return err ? Error::wrap("cannot move the file", err) : Error();
}

Error Manager::Update(const std::string& id, const Patch& p) {
  auto it = get(id);
  if (!it) return ErrNotFound;
  std::lock_guard op(it->opMu);
  std::optional<std::string> url, user = p.User, pass = p.Pass;
  const kindEntry* newKind = nullptr;
  if (p.URL) {
    url = trim(*p.URL);
    if (!validDownloadURL(*url)) return Error::make("the address is not valid");
    // The address decides the kind as at Add: an ftp:// address is an FTP
    // download, an .m3u8 one a stream.
    auto u = parseURL(*url);
    if (!u) return Error::make("the address is not valid");
    auto k = kindForChange(copyOf(it).Kind, *u);
    if (!k) return k.error();
    newKind = *k;
    // As at Add: the address's password is kept only in protected form.
    if (auto u = parseURL(*url); u && !u->Pass.empty()) {
      *url = withoutPassword(*url);
      if (!user) user = u->User;
      if (!pass && *user == u->User) pass = u->Pass;
    }
  }
  std::string passEnc;
  if (pass) {
    auto enc = plat::Protect(*pass);
    if (!enc) return Error::wrap("cannot store the password", enc.error());
    passEnc = *enc;
  }
  bool wasRunning = false;
  if (p.URL || p.Dir || p.FileName || user || pass || p.Referer) wasRunning = stopAndWait(it, StopIntent::internal);
  std::string targetDir, targetName;
  Download before;  // the record as it was, when its kind changes
  bool kindChanged = false;
  bool orderChanged = false;
  {
    std::lock_guard lk(mu_);
    auto& d = it->d;
    if (newKind && newKind->name != d.Kind) {
      // What was fetched for the old kind is of no use to the new one
      // unless both keep their bytes alike (http and ftp: a mirror of the
      // same file, compared by samples before it is trusted).
      before = d;
      kindChanged = true;
      const kindEntry* was = kindNamed(d.Kind);
      if (!was || was->storage != newKind->storage) {
        d.Segments.clear();
        d.Done = 0;
        d.Size = -1;
        d.Resumable = Resumability::unknown;
      } else {
        before.PartPath.clear();  // kept for the new kind
      }
      d.Kind = std::string(newKind->name);
      newKind->setUp(d, *settings(), nullptr);
    }
    if (url) {
      d.URL = *url;
      d.FinalURL.clear();
      d.ETag.clear();
      d.LastMod.clear();
      d.Err.clear();
      d.ErrCode.clear();
      d.SampleCheck = true;
      d.RetryAt = 0;
      d.Retries = 0;
      if (d.Status == status::Error) d.Status = std::string(status::Paused);
    }
    if (p.Desc) d.Desc = *p.Desc;
    if (p.Queue) {
      std::string q = trim(*p.Queue);
      auto snap = settings();
      bool known = q.empty() || queueByID(*snap, q);
      if (known && q != d.Queue) {
        d.Queue = q;
        d.QPos = q.empty() ? 0 : nextQPosLocked();
        if (q.empty() && d.Status == status::Queued) d.Status = std::string(status::Paused);
      }
    }
    if (p.LimitBps) {
      d.LimitBps = clampRate(*p.LimitBps);
      it->limiter.SetRate(d.LimitBps);
    }
    if (p.MaxConns) d.MaxConns = std::clamp(*p.MaxConns, 0, 32);
    if (user) d.User = *user;
    if (pass) {
      it->pass = *pass;
      d.PassEnc = passEnc;
    }
    if (p.Referer) d.Referer = trim(*p.Referer);
    if (p.Checksum) d.Checksum = checksumFromText(*p.Checksum);
    if (p.OpenDone) d.OpenDone = *p.OpenDone;
    if (const kindEntry* k = kindNamed(d.Kind);
        p.Sequential && k && k->storage == "part" && *p.Sequential != d.Sequential) {
      d.Sequential = *p.Sequential;
      orderChanged = true;
    }
    if (p.Skip && d.BT && d.Status != status::Completed) d.BT->Skip = *p.Skip;  // a torrent's run takes it up
    if (p.Dir) targetDir = absDir(*p.Dir);
    if (p.FileName) targetName = trim(*p.FileName);
    bumpLocked(*it);
  }
  if (orderChanged) {
    // A run keeps going in the new order (asked with the lock released).
    std::shared_ptr<engine::runner> run;
    bool on;
    {
      std::lock_guard lk(mu_);
      run = it->run;
      on = it->d.Sequential;
    }
    if (run) run->setSequential(on);
  }
  if (kindChanged) {
    // The old kind's files go (outside the lock), and the record is placed
    // anew under its new name once that is saved.
    persist();
    cleanupJobFiles(before);
    if (!before.PartPath.empty()) (void)removeRetry(before.PartPath);
    placeItem(it);
  }
  Error err;
  if (!targetDir.empty() || !targetName.empty()) err = relocate(it, targetDir, targetName);
  bool completedMeanwhile;
  {
    std::lock_guard lk(mu_);
    completedMeanwhile = it->d.Status == status::Completed;  // the run ended just as it was stopped
  }
  if (wasRunning && !completedMeanwhile) {
    Error e = startItem(it, "user");
    if (!err) err = e;
  }
  Error saved = persist();
  tickQueuesSoon();
  return err ? err : saved;
}

Error Manager::StopAll() {
  std::vector<itemPtr> running;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, st] : qstate_) st.running = false;
    for (const auto& id : order_) {
      auto& it = items_.at(id);
      if (it->run) running.push_back(it);
      if (!it->run && it->d.Status == status::Error && it->d.RetryAt > 0) {
        it->d.RetryAt = 0;
        bumpLocked(*it);
      }
    }
    rev_++;
  }
  for (auto& it : running) {
    std::lock_guard op(it->opMu);
    stopAndWait(it, StopIntent::queue);
  }
  return persist();
}

int Manager::RemoveCompleted(bool deleteFiles, Error* saveErr) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_)
      if (auto& it = items_.at(id); it->d.Status == status::Completed && !it->d.Pending) ids.push_back(id);
  }
  SaveGroup one(*this);
  for (auto& id : ids) (void)Remove(id, deleteFiles);
  Error saved = one.commit();
  if (saveErr) *saveErr = saved;
  return static_cast<int>(ids.size());
}

}  // namespace vtl::manager
