// What the interface reads: views of downloads, the change-list snapshot,
// details with the segment map, and the statistics view. All are copies
// built under the manager's lock; runners and the disk are asked only after
// it is released.
#include <filesystem>

#include "internal/base/json.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/views_json.hpp"
#include "internal/model/types_json.hpp"
#include "internal/net/net.hpp"

namespace vtl::manager {

using base::Json;
namespace status = model::status;
using model::Download;
using model::resumabilityNumber;
using model::SegView;
using net::withoutPassword;
using engine::runner;

// Caller holds mu_. The result is a full copy, so it can be read after unlocking. Exists is not
// set here, because it needs the disk: checkExists fills it in once the lock is released.
View Manager::viewLocked(const item& it) const {
  View v;
  v.d = it.d;
  v.Path = it.d.Dir + "/" + it.d.FileName;
  // A download without its own value (below 1) shows the one from the settings.
  v.MaxConns = it.d.MaxConns >= 1 ? it.d.MaxConns : settings()->MaxConns;
  v.Conns = it.conns;
  v.Speed = it.speed;
  // Shown by when the monotonic timer fires, on today's wall clock.
  if (it.d.RetryAt > 0) v.RetryAt = wallMsAt(it.retryDue, it.d.RetryAt);
  // For a queued download the start time set by NotBefore takes the place of any retry time, so
  // this line has to follow the one above.
  if (it.d.Status == status::Queued && it.d.NotBefore > 0) v.RetryAt = wallMsAt(it.notBeforeDue, it.d.NotBefore);
  // With Size 1000, Done 400 and a speed of 200 this gives 3. The tests keep out a division by
  // zero, an unknown size and a negative remainder.
  if (it.run && it.speed > 0 && it.d.Size > 0 && it.d.Size >= it.d.Done) v.Eta = (it.d.Size - it.d.Done) / it.speed;
  v.HasPass = !it.d.PassEnc.empty();
  v.Rev = it.rev;
  // Without a run the swarm stays at its default, and viewJson then takes the uploaded amount from
  // the record.
  if (it.run) v.Swarm = it.swarm;
  return v;
}

// Touches the disk, so call it without mu_: a slow volume would hold up everything that waits for
// the lock. The error_code form keeps a failed check from throwing.
void Manager::checkExists(View& v) {
  if (v.d.Status != status::Completed) return;
  std::error_code ec;
  v.Exists = std::filesystem::exists(v.Path, ec);
}

// Gives the client what changed after revision since, or the whole list when that cannot be told.
Snapshot Manager::TakeSnapshot(std::uint64_t since) const {
  Snapshot s;
  {
    std::lock_guard lk(mu_);
    auto snap = settings();
    s.Rev = rev_;
    s.SettingsRev = setRev_;
    s.LimitOn = snap->SpeedLimitOn;
    s.LimitKB = snap->SpeedLimitKB;
    // Takes problemMu_ while mu_ is held, so code holding problemMu_ must not go on to take mu_.
    s.SaveError = SaveProblem();
    // The last case covers removals that may no longer be on record. With 1500 or more tombs and
    // the oldest at revision 500, a client at 499 still gets the changes alone, but one at 498
    // gets the full list, since revision 499 may have been a removal.
    s.Full = since == 0 || since > rev_ || since < revStart_ ||
             (tombs_.size() >= 1500 && since + 1 < tombs_.front().rev);
    // A cache written from a const method; mu_ guards it.
    snapTotals& c = snapTotals_;
    // Both revisions must match, as the settings count separately from the list. A poll with
    // nothing new then costs no walk over the downloads.
    if (!s.Full && since == rev_ && c.valid && c.rev == rev_ && c.setRev == setRev_) {
      // Nothing changed since the client's revision, nor since the last walk.
      s.Active = c.active;
      s.Speed = c.speed;
      s.Queues = c.queues;
      return s;
    }
    s.Queues = queueStatesLocked();
    // The totals need every download, even when few of them go into Items.
    for (const auto& id : order_) {
      const item& it = *items_.at(id);
      if (it.run && it.d.Status != status::Completed) {  // seeding is not downloading
        s.Active++;
        s.Speed += it.speed;
      }
      if (s.Full || it.rev > since) s.Items.push_back(viewLocked(it));
    }
    // A full list needs no removals: what is missing from it is gone.
    if (!s.Full)
      for (const auto& t : tombs_)
        if (t.rev > since) s.Removed.push_back(t.id);
    c = {true, rev_, setRev_, s.Active, s.Speed, s.Queues};
  }
  for (auto& v : s.Items) checkExists(v);
  return s;
}

base::Result<View> Manager::ViewOf(const std::string& id) const {
  View v;
  {
    std::lock_guard lk(mu_);
    auto f = items_.find(id);
    if (f == items_.end()) return ErrNotFound;
    v = viewLocked(*f->second);
  }
  checkExists(v);
  return v;
}

base::Result<Detail> Manager::DetailOf(const std::string& id) const {
  Detail out;
  std::shared_ptr<runner> r;
  {
    std::lock_guard lk(mu_);
    auto f = items_.find(id);
    if (f == items_.end()) return ErrNotFound;
    out.v = viewLocked(*f->second);
    // The shared pointer keeps the runner alive after unlocking, even if the download lets go of
    // it meanwhile.
    r = f->second->run;
  }
  checkExists(out.v);
  const Download& d = out.v.d;
  // A working runner knows more than the record, so its answer replaces both the saved segments
  // and the kind's file list.
  if (r) {
    out.Segs = r->detail();
    out.Files = r->files();
    return out;
  }
  // A download made of many files lists them from the data folder.
  if (const kindEntry* k = kindNamed(d.Kind); k && k->filesOf) out.Files = k->filesOf(dir_, d);
  if (d.Status == status::Completed && d.Size > 0) {
    // A finished file is shown as one whole segment, whatever segments the record holds.
    out.Segs.push_back(SegView{0, d.Size, d.Size, false, "done"});
  } else {
    // With E at 200, P at 200 gives "done" and P at 150 "waiting". A negative E is an open end and
    // stays "waiting" wherever P is.
    for (const auto& s : d.Segments)
      out.Segs.push_back(SegView{s.S, s.E, s.P, false, s.E >= 0 && s.P >= s.E ? "done" : "waiting"});
  }
  return out;
}

// Looks the address up in the urls_ index and clears out stale entries on the way, which is why it
// is not const.
std::vector<std::string> Manager::FindByURL(const std::string& given) {
  // Addresses are stored without their password.
  const std::string url = withoutPassword(given);
  std::vector<std::string> out;
  if (url.empty()) return out;
  auto matches = [&](const Download& d) { return !d.Pending && (d.URL == url || d.FinalURL == url); };
  std::lock_guard lk(mu_);
  refreshIndexesLocked();
  auto f = urls_.find(url);
  if (f == urls_.end()) return out;
  auto& filed = f->second;
  for (size_t i = 0; i < filed.size();) {
    auto live = items_.find(filed[i].id);
    const item* it = filed[i].it;
    // The order of these tests matters: the filed pointer may outlive its item, so it is compared
    // with the live one before it is followed. The comparison also catches an id that now belongs
    // to another item.
    if (live == items_.end() || live->second.get() != it || (it->d.URL != url && it->d.FinalURL != url)) {
      filed[i] = std::move(filed.back());  // removed, or its address changed since
      filed.pop_back();
      --urlEntries_;
      // i stays where it is, since the slot now holds the former last entry, not yet looked at.
      continue;
    }
    // A pending download is left out of the answer but keeps its entry, so it is found once it is
    // no longer pending.
    if (!it->d.Pending) out.push_back(filed[i].id);
    ++i;
  }
  if (filed.empty()) urls_.erase(f);
  // More than one: in the list's order (which also drops an entry filed twice).
  if (out.size() > 1) {
    // Walking the whole list is left to this rare case; none or one match needs no ordering.
    out.clear();
    for (const auto& id : order_)
      if (matches(items_.at(id)->d)) out.push_back(id);
  }
  return out;
}

// The totals come from the daily statistics, the counts from the present list, so the two need not
// agree. Pending downloads are not counted.
StatsView Manager::StatsSnapshot(int days) const {
  StatsView out;
  out.totals = stats_.snapshot(days, now());  // the statistics lock, released before mu_
  std::lock_guard lk(mu_);
  for (const auto& id : order_) {
    const auto& d = items_.at(id)->d;
    if (d.Pending) continue;
    out.byCategory[d.Category]++;
    out.byStatus[d.Status]++;
    if (d.Status == status::Completed && d.Size > 0) out.listBytes += d.Size;
    out.listCount++;
  }
  return out;
}

namespace {

Json queueJson(const QueueState& q) {
  return Json{{"id", q.ID}, {"running", q.Running}, {"total", q.Total}, {"waiting", q.Waiting}, {"active", q.Active}};
}

}  // namespace

// Keys written through str and num are left out when empty or zero, so a reader must take a
// missing key as that value. Those assigned directly are there each time, as with a size of 0.
Json viewJson(const View& v) {
  const Download& d = v.d;
  Json j = Json::object();
  auto str = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto num = [&](const char* k, std::int64_t n) {
    if (n != 0) j[k] = n;
  };
  j["id"] = d.ID;
  j["url"] = d.URL;
  str("finalUrl", d.FinalURL);
  j["kind"] = d.Kind;
  j["dir"] = d.Dir;
  j["fileName"] = d.FileName;
  j["path"] = v.Path;
  j["category"] = d.Category;
  str("queue", d.Queue);
  num("qpos", d.QPos);
  j["size"] = d.Size;
  j["done"] = d.Done;
  j["status"] = d.Status;
  str("err", d.Err);
  str("errCode", d.ErrCode);
  j["resumable"] = resumabilityNumber(d.Resumable);
  j["maxConns"] = v.MaxConns;
  j["conns"] = v.Conns;
  j["speed"] = v.Speed;
  j["eta"] = v.Eta;
  str("referer", d.Referer);
  str("desc", d.Desc);
  str("title", d.Title);
  str("pageUrl", d.PageURL);
  str("ctype", d.ContentType);
  j["created"] = d.Created;
  num("lastTry", d.LastTry);
  num("finished", d.Finished);
  num("activeMs", d.ActiveMs);
  num("avgSpeed", d.AvgSpeed);
  num("limit", d.LimitBps);
  if (d.Checksum) j["checksum"] = *d.Checksum;
  if (d.Pending) j["pending"] = true;
  // From the view, not the record: viewLocked has already fitted it to today's clock.
  num("retryAt", v.RetryAt);
  str("user", d.User);
  // Only the fact that a password is stored is written; PassEnc itself gets no key here.
  if (v.HasPass) j["hasPass"] = true;
  if (d.OpenDone) j["openDone"] = true;
  if (d.Sequential) j["sequential"] = true;
  if (d.HLS) j["hls"] = *d.HLS;
  if (d.YT) j["yt"] = *d.YT;
  if (d.BT) {
    // The record's part and, while a run works, its peers.
    Json t = Json::object();
    t["meta"] = d.BT->Meta;
    if (!d.BT->Hash.empty()) t["hash"] = d.BT->Hash;
    if (!d.BT->Skip.empty()) t["skip"] = d.BT->Skip;
    const model::SwarmView& sw = v.Swarm;
    // The live figure wins while the swarm is known; otherwise the saved one is shown. Peers,
    // seeds and upload speed have no saved value and are left out then.
    t["uploaded"] = sw.Known ? sw.Uploaded : d.BT->Uploaded;
    t["seeding"] = sw.Known && sw.Seeding;
    if (sw.Known) {
      t["peers"] = sw.Peers;
      t["seeds"] = sw.Seeds;
      t["upSpeed"] = sw.UpSpeed;
      if (!sw.Note.empty()) t["note"] = sw.Note;
    }
    j["torrent"] = std::move(t);
  }
  j["exists"] = v.Exists;
  j["rev"] = v.Rev;
  return j;
}

std::string viewToJson(const View& v) { return base::dumpJson(viewJson(v)); }

Json snapshotJson(const Snapshot& s) {
  Json j = Json::object();
  j["rev"] = s.Rev;
  j["full"] = s.Full;
  Json items = Json::array();
  for (const auto& v : s.Items) items.push_back(viewJson(v));
  j["items"] = std::move(items);
  // Absent when nothing was removed, while "items" is written even as an empty array.
  if (!s.Removed.empty()) j["removed"] = s.Removed;
  j["speed"] = s.Speed;
  j["active"] = s.Active;
  Json queues = Json::array();
  for (const auto& q : s.Queues) queues.push_back(queueJson(q));
  j["queues"] = std::move(queues);
  j["settingsRev"] = s.SettingsRev;
  j["limitOn"] = s.LimitOn;
  j["limitKB"] = s.LimitKB;
  // A missing key means that no save problem stands.
  if (!s.SaveError.empty()) j["saveError"] = s.SaveError;
  return j;
}

std::string snapshotToJson(const Snapshot& s) { return base::dumpJson(snapshotJson(s)); }

// Extends the object of viewJson, so a key added there shows up in the details too. "segs" is
// present even when empty, "files" only when there are some.
Json detailJson(const Detail& d) {
  Json j = viewJson(d.v);
  Json segs = Json::array();
  for (const auto& s : d.Segs)
    segs.push_back(Json{{"start", s.Start}, {"end", s.End}, {"recv", s.Recv}, {"busy", s.Busy}, {"state", s.State}});
  j["segs"] = std::move(segs);
  if (!d.Files.empty()) {
    Json files = Json::array();
    for (const auto& f : d.Files)
      files.push_back(Json{{"index", f.Index}, {"path", f.Path}, {"size", f.Size}, {"done", f.Done}, {"wanted", f.Wanted}});
    j["files"] = std::move(files);
  }
  return j;
}

std::string detailToJson(const Detail& d) { return base::dumpJson(detailJson(d)); }

Json statsViewJson(const StatsView& s) {
  // Keeps the order of the snapshot: oldest day first, today last.
  Json days = Json::array();
  for (const auto& d : s.totals.days) days.push_back(Json{{"day", d.day}, {"bytes", d.bytes}, {"files", d.files}});
  Json j = Json::object();
  j["totalBytes"] = s.totals.totalBytes;
  j["totalFiles"] = s.totals.totalFiles;
  j["since"] = s.totals.since;
  j["days"] = std::move(days);
  j["byCategory"] = s.byCategory;
  j["byStatus"] = s.byStatus;
  j["listBytes"] = s.listBytes;
  j["listCount"] = s.listCount;
  return j;
}

std::string statsViewToJson(const StatsView& s) { return base::dumpJson(statsViewJson(s)); }

}  // namespace vtl::manager
