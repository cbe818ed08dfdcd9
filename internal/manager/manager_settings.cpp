// Settings changes and the access tokens of the local API.
#include <algorithm>
#include <set>

#include "internal/manager/manager.hpp"
#include "internal/net/catrust.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::manager {

using base::Error;
using model::Category;
using model::ExtToken;
using model::Settings;
using model::cleanDirOr;
using model::kMaxRateKB;
using model::randomToken;
using model::typedDir;
using net::checkCAFile;
using net::normalizeProxyAddress;

// The caller holds mu_, which keeps cfg_ still while it is copied. The copy is made before snapMu_
// is taken, so that lock covers just the pointer swap and the counter. Whoever holds an older
// snapshot keeps it unchanged, and a change to cfg_.Settings stays out of snap_ until this runs.
void Manager::publishSettingsLocked() {
  auto next = std::make_shared<const Settings>(cloneSettings(cfg_.Settings));
  std::lock_guard lk(snapMu_);
  snap_ = std::move(next);
  setRev_++;
}

// Needs mu_ held by the caller. Switched on with 500 KB the limiter gets 500 * 1024 = 512000;
// switched off, or with a figure of 0 or less, it gets 0.
void Manager::applyLimitLocked() {
  const auto& s = cfg_.Settings;
  limiter_.SetRate(s.SpeedLimitOn && s.SpeedLimitKB > 0 ? s.SpeedLimitKB * 1024 : 0);
}

// Taking mu_ alone is enough: publishSettingsLocked raises the counter with mu_ held as well as
// snapMu_.
std::uint64_t Manager::SettingsRev() const {
  std::lock_guard lk(mu_);
  return setRev_;
}

namespace {

// The programs the settings name, with the name the log and errors use.
struct namedProgram {
  const char* what;
  std::string Settings::*field;
};
// SetSettings walks this table, so a program added here gets the same check and log line.
constexpr namedProgram kPrograms[] = {{"yt-dlp", &Settings::YtDlpPath}, {"ffmpeg", &Settings::FfmpegPath}};

}  // namespace

// Checks come first, with mu_ free and nothing stored if one fails; then the merge and publication
// under mu_; then the transport, autostart and the file. The new settings are already in force
// when saveConfigNow runs, so an error from it does not mean they were rolled back.
Error Manager::SetSettings(const Settings& incoming) {
  std::string downloads = plat::DownloadsDir();
  // A program named anew must be one nobody else can change: it runs as
  // this user. Checked before anything is stored; the file system work is
  // done outside the lock.
  auto before = settings();
  std::vector<std::string> changedPrograms;
  for (const auto& p : kPrograms) {
    std::string now = plat::trimSpace(incoming.*p.field);
    // Both sides are trimmed, so added blanks alone are no change, and a program that stays the
    // same is not checked again.
    if (now == plat::trimSpace((*before).*p.field)) continue;
    if (!now.empty()) {
      auto ok = plat::TrustedProgram(now);
      if (!ok) return Error::wrap("the " + std::string(p.what) + " program cannot be used: " + ok.error().message(),
                                  ErrUnsafeProgram);
    }
    // Collected rather than logged here: a later check may still refuse the whole change.
    changedPrograms.push_back(now.empty() ? std::string("settings: no ") + p.what + " program named any more"
                                          : std::string("settings: the ") + p.what + " program is now " + now);
  }
  // A manual proxy that cannot be used would leave the tools that read the
  // address themselves going direct: it is refused here.
  if (std::string mode = incoming.Proxy.Mode; mode == "manual" && !plat::trimSpace(incoming.Proxy.URL).empty())
    if (!normalizeProxyAddress(incoming.Proxy.URL)) return ErrBadProxy;
  // A new private CA file is checked before anything changes (reading it:
  // not under the lock).
  std::string caFile = typedDir(incoming.CAFile);
  // An unchanged path is not read again, so an unrelated setting can still be saved after that
  // file has gone missing.
  if (!caFile.empty() && caFile != before->CAFile)
    if (auto e = checkCAFile(caFile)) return e;
  bool proxyChanged, caChanged, autostart, autostartChanged;
  {
    std::lock_guard lk(mu_);
    // Merged with what cfg_ holds now, not with the snapshot in before: another call may have
    // changed the settings while the checks ran unlocked.
    Settings merged = mergeIncomingSettings(incoming, cfg_.Settings, downloads);
    merged.CAFile = caFile;
    // These comparisons need the old values, so they must come before merged is moved into cfg_.
    proxyChanged = proxyDiffers(cfg_.Settings.Proxy, merged.Proxy);
    caChanged = merged.CAFile != cfg_.Settings.CAFile;
    autostartChanged = merged.Autostart != cfg_.Settings.Autostart;
    autostart = merged.Autostart;
    cfg_.Settings = std::move(merged);
    std::set<std::string> queues;
    for (const auto& q : cfg_.Settings.Queues) queues.insert(q.ID);
    for (const auto& id : order_) {
      auto& it = *items_.at(id);
      // A download whose queue is gone moves to main; one that has no queue stays without.
      if (!it.d.Queue.empty() && !queues.count(it.d.Queue)) {
        it.d.Queue = "main";
        bumpLocked(it);
      }
    }
    std::erase_if(qstate_, [&](const auto& kv) { return !queues.count(kv.first); });
    publishSettingsLocked();
    applyLimitLocked();
  }
  for (const auto& line : changedPrograms) logf("%s", line.c_str());
  // New connections use the new proxy and roots (and no TLS session of the
  // old transport); running transfers keep theirs.
  if ((proxyChanged || caChanged) && net_) net_->resetTransport();
  // The system is asked too, so an autostart entry changed outside the program is corrected even
  // when the setting itself did not change. A failure is logged and does not fail the save.
  if (opts_.ManageAutostart && (autostartChanged || plat::AutostartEnabled() != autostart))
    if (auto e = plat::SetAutostart(autostart, plat::executablePath(), "--minimized")) logf("autostart: %s", e.message().c_str());
  dirty();
  return saveConfigNow();
}

Error Manager::SetCategoryDir(const std::string& categoryID, const std::string& folder) {
  std::string dir = cleanDirOr(folder, "");
  if (dir.empty()) return Error::make("the folder must be given with its full path");
  std::string id = plat::trimSpace(categoryID);
  {
    std::lock_guard lk(mu_);
    auto& cats = cfg_.Settings.Categories;
    auto c = std::find_if(cats.begin(), cats.end(), [&](const Category& c) { return c.ID == id; });
    if (c == cats.end()) return Error::make("there is no such category");
    // The same folder again costs neither a new snapshot nor a write.
    if (c->Dir == dir) return {};
    c->Dir = dir;
    publishSettingsLocked();
  }
  return saveConfigNow();
}

Error Manager::SetSpeedLimit(bool on, int kib) {
  {
    std::lock_guard lk(mu_);
    cfg_.Settings.SpeedLimitOn = on;
    // Zero or less keeps the stored figure, so the limit can be switched off and on without naming
    // it again.
    if (kib > 0) cfg_.Settings.SpeedLimitKB = std::min<std::int64_t>(kib, kMaxRateKB);
    publishSettingsLocked();
    applyLimitLocked();
  }
  return saveConfigNow();
}

std::string Manager::UIToken() const {
  std::lock_guard lk(mu_);
  return cfg_.UIToken;
}

// Gives back the existing token only if origin, Via, SecretTag and KeyHash all match. Otherwise
// the origin's old entry is revoked before the fresh one is added, all under one lock so that two
// calls cannot both add one.
std::string Manager::ExtTokenFor(const std::string& origin, const ExtToken& proof) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : cfg_.ExtTokens)
      if (t.Origin == origin && t.Via == proof.Via && t.SecretTag == proof.SecretTag && t.KeyHash == proof.KeyHash)
        return t.Token;
    extRevoke(cfg_.ExtTokens, origin);
    ExtToken fresh = proof;
    fresh.Origin = origin;
    fresh.Token = token = randomToken(32);
    fresh.Created = nowMs();
    cfg_.ExtTokens.push_back(std::move(fresh));
  }
  // The token is already valid in memory, so it is returned even if the write fails.
  if (auto e = saveConfigNow()) logf("save settings: %s", e.message().c_str());
  return token;
}

std::string Manager::ExtTokenOrigin(const std::string& token, std::string_view secretTag) const {
  std::lock_guard lk(mu_);
  return extTokenOrigin(cfg_.ExtTokens, token, secretTag);
}

std::string Manager::ExtTokenByKey(const std::string& origin, const std::string& keyHash) const {
  std::lock_guard lk(mu_);
  return extTokenByKey(cfg_.ExtTokens, origin, keyHash);
}

bool Manager::ExtPaired(const std::string& origin) const {
  std::lock_guard lk(mu_);
  return extPaired(cfg_.ExtTokens, origin);
}

Error Manager::ExtRevoke(const std::string& origin) {
  {
    std::lock_guard lk(mu_);
    extRevoke(cfg_.ExtTokens, origin);
  }
  return saveConfigNow();
}

std::vector<ExtToken> Manager::ExtList() const {
  std::lock_guard lk(mu_);
  return extListPublic(cfg_.ExtTokens);
}

}  // namespace vtl::manager
