// The interface's endpoints: each one decodes its request, makes one manager
// call and shapes the answer.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/views_json.hpp"
#include "internal/model/config.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::api {

using base::Error;
using namespace std::chrono_literals;

namespace {

// Above this many entries touchClient sweeps out idle clients; it does not turn new ones away.
constexpr std::size_t kMaxClients = 200;
constexpr std::size_t kMaxClientID = 64;
constexpr std::size_t kMaxBulk = 20000;
// Small enough for hLimit to narrow the checked value to int without loss.
constexpr std::int64_t kMaxLimitKB = 10000000;

Json parsed(const std::string& text) {
  Json j = base::parseJson(text);
  // Text that does not parse becomes an empty object, so the settings reply keeps its shape.
  return j.is_discarded() ? Json::object() : j;
}

// The placement and stream choice that adding and confirming share.
template <class Req>
void readPlacement(const Json& b, Req& r) {
  // Req can be any request type with these eight members; here it is AddRequest or ConfirmRequest.
  base::readField(b, "dir", r.Dir);
  base::readField(b, "fileName", r.FileName);
  base::readField(b, "category", r.Category);
  base::readField(b, "queue", r.Queue);
  base::readField(b, "desc", r.Desc);
  base::readField(b, "variant", r.Variant);
  base::readField(b, "audioUrl", r.AudioURL);
  base::readField(b, "label", r.Label);
}

manager::AddRequest addRequestFrom(const Json& b) {
  manager::AddRequest r;
  readPlacement(b, r);
  base::readField(b, "url", r.URL);
  base::readField(b, "referer", r.Referer);
  base::readField(b, "userAgent", r.UserAgent);
  base::readField(b, "cookie", r.Cookie);
  // A "headers" value that is not an object is ignored as a whole, while inside an object only the
  // entries that are not strings are left out.
  if (auto it = b.find("headers"); it != b.end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_string()) r.Headers[k] = v.get<std::string>();
  }
  base::readField(b, "user", r.User);
  base::readField(b, "pass", r.Pass);
  base::readField(b, "maxConns", r.MaxConns);
  base::readField(b, "checksum", r.Checksum);
  base::readField(b, "start", r.Start);
  base::readField(b, "pending", r.Pending);
  base::readField(b, "kind", r.Kind);
  base::readField(b, "title", r.Title);
  base::readField(b, "pageUrl", r.PageURL);
  base::readField(b, "format", r.Format);
  base::readField(b, "audioOnly", r.AudioOnly);
  base::readField(b, "sizeHint", r.SizeHint);
  base::readField(b, "mimeHint", r.MimeHint);
  base::readField(b, "openDone", r.OpenDone);
  // Assigned only from a real boolean, so an absent or mistyped key leaves the request's own
  // initial value in place.
  if (auto it = b.find("sequential"); it != b.end() && it->is_boolean()) r.Sequential = it->get<bool>();
  return r;
}

// A torrent's files left out ("skip": their indexes), sorted and each once;
// none when the key is absent or not a list of whole numbers.
std::optional<std::vector<int>> skipFrom(const Json& b) {
  auto it = b.find("skip");
  // The size is tested before anything is copied; the limit is 1048576 entries.
  if (it == b.end() || !it->is_array() || it->size() > (std::size_t{1} << 20)) return std::nullopt;
  std::vector<int> out;
  for (const auto& e : *it) {
    // One bad element rejects the whole list, since a partial one would leave out other files than
    // were meant. The upper bound keeps each index within int, and an unsigned number too large
    // for 64 signed bits turns negative in the conversion and fails the first test.
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() >= (1 << 30)) return std::nullopt;
    out.push_back(e.get<int>());
  }
  // Sorting must come first because unique removes only equal neighbours: [5, 2, 5] becomes [2, 5,
  // 5], then [2, 5]. An empty list yields an empty vector, which is not the same as no value.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

manager::ConfirmRequest confirmRequestFrom(const Json& b) {
  manager::ConfirmRequest r;
  readPlacement(b, r);
  base::readField(b, "later", r.Later);
  r.Skip = skipFrom(b);
  return r;
}

// Only keys present with the right type become part of the patch.
template <class T>
void optField(const Json& b, const char* key, std::optional<T>& out) {
  auto it = b.find(key);
  // An absent or null key leaves out without a value, which is how a patch tells "not mentioned"
  // from "set to empty or zero".
  if (it == b.end() || it->is_null()) return;
  T v{};
  bool typed = false;
  // The type is settled before reading, so a mismatch is skipped rather than stored as a default
  // T. A "limit" of "500" in quotes leaves the field unset, while a plain 0 sets it to 0.
  if constexpr (std::is_same_v<T, std::string>) typed = it->is_string();
  else if constexpr (std::is_same_v<T, bool>) typed = it->is_boolean();
  else typed = it->is_number();
  if (!typed) return;
  base::readField(b, key, v);
  out = v;
}

manager::Patch patchFrom(const Json& b) {
  manager::Patch p;
  optField(b, "url", p.URL);
  optField(b, "desc", p.Desc);
  optField(b, "queue", p.Queue);
  optField(b, "limit", p.LimitBps);
  optField(b, "maxConns", p.MaxConns);
  optField(b, "user", p.User);
  optField(b, "pass", p.Pass);
  optField(b, "referer", p.Referer);
  optField(b, "checksum", p.Checksum);
  optField(b, "openDone", p.OpenDone);
  optField(b, "sequential", p.Sequential);
  optField(b, "dir", p.Dir);
  optField(b, "fileName", p.FileName);
  // An empty "skip" list still gives the patch a value here, so hAction counts it as a change when
  // it checks a dialog window's request.
  p.Skip = skipFrom(b);
  return p;
}

base::Result<Json> viewReply(manager::Manager& m, const std::string& id) {
  // Fetched anew after a change, so the reply shows the download as the manager now has it, or the
  // error if it can no longer be found.
  auto v = m.ViewOf(id);
  if (!v) return v.error();
  return manager::viewJson(*v);
}

bool pathExists(const std::string& p) {
  std::error_code ec;
  // With the error_code form a failing lookup does not throw; it counts as not existing.
  return !p.empty() && std::filesystem::exists(p, ec);
}

}  // namespace

Reply openFile(manager::Manager& m, const std::string& id) {
  auto v = m.ViewOf(id);
  if (!v) return v.error();
  if (v->d.Status != model::status::Completed) return newHTTPError(400, "the download is not complete yet");
  // Different from the 400 above: the download did complete, but its file has since gone from
  // where it was saved.
  if (!pathExists(v->Path)) return newHTTPError(410, "the file is no longer there (moved or deleted)");
  if (auto err = plat::OpenWithSystem(v->Path)) return newHTTPError(400, "cannot open the file: " + err.message());
  return Json();
}

// The desktop's default player on a download's stream address, which
// serves what is written so far; the address is ours alone (no part of it
// comes from the request), so it cannot read as an option or a file.
Reply openInPlayer(const std::string& streamAddress) {
  if (auto err = plat::OpenWithSystem(streamAddress))
    return newHTTPError(400, "cannot open the player: " + err.message());
  return Json();
}

Reply revealFile(manager::Manager& m, const std::string& id) {
  auto v = m.ViewOf(id);
  if (!v) return v.error();
  // Until a download is completed its folder is shown instead of its file.
  std::string target = v->d.Status == model::status::Completed ? v->Path : v->d.Dir;
  if (!pathExists(target)) target = v->d.Dir;
#ifdef __APPLE__
  // With -R the Finder shows the item selected in its folder instead of opening it.
  Error err = plat::startDetached("/usr/bin/open", {"-R", target});
#else
  // The file browsers opened through xdg-open cannot select a file: show the
  // folder that holds it.
  if (!plat::isDir(target)) target = v->d.Dir;
  // A completed download that is itself a folder is opened directly; for a single file target is
  // by now the folder around it.
  Error err = plat::OpenWithSystem(target);
#endif
  if (err) return newHTTPError(400, "cannot open the folder: " + err.message());
  return Json();
}

namespace {

// One bulk or single action on a download; the caller has checked the name
// (knownBulkAction).
Error runAction(manager::Manager& m, const std::string& action, const std::string& id, bool deleteFile,
                const std::string& queue) {
  if (action == "pause") return m.Pause(id);
  if (action == "start") return m.Start(id);
  if (action == "restart") return m.Restart(id);
  if (action == "remove") return m.Remove(id, deleteFile);
  if (action == "queue") {
    manager::Patch p;
    // Only the queue is set, so the patch mentions no other field.
    p.Queue = queue;
    return m.Update(id, p);
  }
  // An unknown name ends here as an empty Error, which callers read as success; hence the check
  // they must make first.
  return {};
}

bool knownBulkAction(const std::string& a) {
  // Keep these names in step with the branches of runAction. One listed only here would be counted
  // as done although nothing happened.
  return a == "pause" || a == "start" || a == "restart" || a == "remove" || a == "queue";
}

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void handlers::touchClient(Call& c) {
  std::string cid = c.req.param("cid");
  // A request without a usable client id is not recorded, and it does not touch a pending download
  // either.
  if (cid.empty() || cid.size() > kMaxClientID) return;
  std::string id = c.req.param("id");
  auto t = c.s.now();
  {
    std::lock_guard lk(c.s.mu_);
    auto& clients = c.s.clients_;
    // The sweep runs only above the threshold and drops clients not seen for over 60 seconds. The
    // current client is stored after it, so its own entry is always fresh.
    if (clients.size() > kMaxClients) {
      for (auto it = clients.begin(); it != clients.end();) {
        if (t - it->second.seen > 60s) it = clients.erase(it);
        else ++it;
      }
    }
    clients[cid] = clientInfo{t, c.req.param("view"), id};
  }
  // Called after mu_ is released, so the manager is not entered with the server's lock held.
  if (!id.empty()) c.s.m_->TouchPending(id);
}

Reply handlers::hState(Call& c) {
  touchClient(c);
  std::uint64_t since = 0;
  std::string text = c.req.param("since");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
  // The whole text must be a number. "12x" would leave 12 in since with end at the "x", so it is
  // reset to 0, the same as a missing value.
  if (ec != std::errc() || end != text.data() + text.size()) since = 0;

  // The snapshot and the checks below it are made before mu_ is taken; the lock covers only the
  // events and the shutdown time.
  Json out = manager::snapshotJson(c.s.m_->TakeSnapshot(since));
  auto t = c.s.now();
  if (auto other = plat::FindOtherCopy(); other && !other->Dir.empty()) out["otherCopy"] = other->Dir;
  if (extOutdated(c.s)) out["extOld"] = true;
  if (Json pairing = pairingJson(c.s); !pairing.empty()) out["pairing"] = std::move(pairing);
  // The downloads that ended since the poll that saw evSeq (none for a
  // client that has not seen one, or whose number is of an earlier run).
  std::uint64_t evSince = 0;
  std::string evText = c.req.param("ev");
  auto [evEnd, evEc] = std::from_chars(evText.data(), evText.data() + evText.size(), evSince);
  // An empty text has to be told from a real 0: without a number the client gets no events, while
  // "0" asks for all those still kept.
  bool evKnown = !evText.empty() && evEc == std::errc() && evEnd == evText.data() + evText.size();
  {
    std::lock_guard lk(c.s.mu_);
    if (evKnown && evSince <= c.s.uiEventSeq_) {
      Json events = Json::array();
      for (const auto& e : c.s.uiEvents_) {
        // A client that sends ev=7 while the counter is at 9 gets events 8 and 9, as far as
        // uiEvents_ still holds them.
        if (e.seq <= evSince) continue;
        Json j = {{"type", e.type}, {"id", e.id}, {"name", e.name}};
        if (!e.error.empty()) j["error"] = e.error;
        if (e.queued) j["queued"] = true;
        events.push_back(std::move(j));
      }
      if (!events.empty()) out["events"] = std::move(events);
    }
    // Sent even when there are no events, and read under the same lock as the list, so no event
    // can slip in between the two. The client sends this number back as its next "ev".
    out["evSeq"] = c.s.uiEventSeq_;
    if (c.s.shutdownAt_) {
      // The cast cuts to whole seconds: 1.9 seconds left is sent as 1, while 0.9 becomes 0, so the
      // key is left out and shutdownAt_ is cleared.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*c.s.shutdownAt_ - t).count();
      if (left >= 1) out["shutdown"] = left;
      else c.s.shutdownAt_.reset();
    }
  }
  // The same reading of the clock that the remaining shutdown time was worked out from.
  out["now"] = unixMs(t);
  return out;
}

Reply handlers::hAbout(Call& c) {
  return Json{{"name", kProductName},
              {"version", kVersion},
              {"os", plat::hostOS()},
              {"arch", plat::hostArch()},
              {"dataDir", c.s.m_->DataDir()},
              {"port", c.s.Port()},
              {"exe", plat::executablePath()},
              {"sep", "/"},
              {"extDir", c.s.opts_.ExtDir},
              {"sysLang", plat::SystemLanguage()},
              {"langChosen", false},
              {"compiler", std::string("g++ ") + __VERSION__}};
}

Reply handlers::hAdd(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  manager::AddRequest r = addRequestFrom(body);
  if (auto err = refuseNulPath(r.Dir)) return err;
  // A video dialog's window adds the video it was opened for, nothing else,
  // and never to be opened by itself once done.
  if (c.scope) {
    const auto& urls = c.scope->urls;
    // The address must match one of the window's own exactly, before the trimming used for the
    // duplicate search below.
    if (std::find(urls.begin(), urls.end(), r.URL) == urls.end() || r.OpenDone || !r.Headers.empty())
      return notInThisWindow();
  }
  auto v = c.s.m_->Add(r);
  if (!v) return v.error();
  if (c.scope) {
    // Its progress is then shown in the same window.
    std::lock_guard lk(c.s.mu_);
    // Done only once Add has succeeded, because the id does not exist before that; the set is
    // changed under mu_.
    c.scope->ids.insert(v->d.ID);
  }
  Json dups = Json::array();
  // Duplicates do not stop the adding, they are only reported. The search runs after Add, so the
  // new download can turn up in it and is passed over by its id.
  for (const auto& id : c.s.m_->FindByURL(plat::trimSpace(r.URL)))
    if (id != v->d.ID) dups.push_back(id);
  return Json{{"download", manager::viewJson(*v)}, {"duplicates", dups}};
}

Reply handlers::hDetail(Call& c) {
  touchClient(c);
  auto d = c.s.m_->DetailOf(c.var("id"));
  if (!d) return d.error();
  Json j = manager::detailJson(*d);
  // Added here because the address is built from the server's own state along with the download's
  // id and key.
  j["streamUrl"] = streamURL(c.s, d->v.d.ID, d->v.d.StreamKey);
  return j;
}

Reply handlers::hAction(Call& c) {
  std::string id = c.var("id"), action = c.var("action");
  manager::Manager& m = *c.s.m_;
  // Filled only by the branches that need a body, so actions such as "pause" or "open" work
  // without one.
  Json body;
  if (action == "open") return openFile(m, id);
  if (action == "reveal") return revealFile(m, id);
  if (action == "openPlayer") {
    auto v = m.ViewOf(id);
    if (!v) return v.error();
    return openInPlayer(streamURL(c.s, v->d.ID, v->d.StreamKey));
  }
  if (action == "update") {
    if (auto err = bodyObject(c, body)) return err;
    manager::Patch patch = patchFrom(body);
    // A dialog's window may change the speed limit only.
    if (c.scope) {
      manager::Patch limitOnly;
      limitOnly.LimitBps = patch.LimitBps;
      // Other changes are refused outright, not dropped in silence. An openDone of false is let
      // through because it asks for nothing, and replacing the patch with limitOnly then discards
      // it.
      if (patch.OpenDone.value_or(false) || patch.Sequential || patch.URL || patch.Desc || patch.Queue ||
          patch.MaxConns || patch.User || patch.Pass || patch.Referer || patch.Checksum || patch.Dir || patch.FileName ||
          patch.Skip)
        return notInThisWindow();
      patch = limitOnly;
    }
    // A patch without a folder is checked as an empty path.
    if (auto err = refuseNulPath(patch.Dir.value_or(""))) return err;
    if (auto err = m.Update(id, patch)) return err;
    return viewReply(m, id);
  }
  if (action == "confirm") {
    if (auto err = bodyObject(c, body)) return err;
    manager::ConfirmRequest confirm = confirmRequestFrom(body);
    if (auto err = refuseNulPath(confirm.Dir)) return err;
    if (auto err = m.Confirm(id, confirm)) return err;
    return viewReply(m, id);
  }
  // "queue" is not accepted here although runAction knows it; a single download changes queue
  // through "update".
  if (action == "pause" || action == "start" || action == "restart" || action == "remove") {
    bool deleteFile = false, pendingOnly = false;
    if (action == "remove") {
      if (auto err = bodyObject(c, body)) return err;
      base::readField(body, "deleteFile", deleteFile);
      base::readField(body, "pendingOnly", pendingOnly);
    }
    // The add dialog discards only what still waits for its decision.
    if (pendingOnly) {
      // The manager decides whether the download is still pending. If it was confirmed in the
      // meantime, the answer is 409 and it is not removed by this path.
      Error err = m.DiscardPending(id, deleteFile);
      if (err.is(manager::ErrNotPending)) return newHTTPError(409, err.message());
      if (err) return err;
      return Json();
    }
    // deleteFile can only be true for "remove", the one action here whose body is read.
    if (auto err = runAction(m, action, id, deleteFile, "")) return err;
    return Json();
  }
  return newHTTPError(404, "unknown action");
}

Reply handlers::hBulk(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::vector<std::string> ids;
  std::string action, queue;
  bool deleteFile = false;
  base::readField(body, "ids", ids);
  base::readField(body, "action", action);
  base::readField(body, "deleteFile", deleteFile);
  base::readField(body, "queue", queue);
  // Refused before any item is touched, so a list that is too long is not carried out in part.
  if (ids.size() > kMaxBulk) return newHTTPError(400, "too many items");
  int done = 0, failed = 0;
  std::string first;
  // Checked once ahead of the loop, as runAction takes an unknown name for success. An empty list
  // skips the check and is answered with zero counts.
  if (!ids.empty() && !knownBulkAction(action)) return newHTTPError(400, "unknown action");
  manager::SaveGroup oneWrite(*c.s.m_);  // answered once the state file holds them all
  for (const auto& id : ids) {
    Error err = runAction(*c.s.m_, action, id, deleteFile, queue);
    if (err) {
      // A failure does not stop the loop, and only the first message is kept. If the second of
      // three items fails, the reply has done 2, failed 1 and that item's message.
      if (failed++ == 0) first = err.message();
    } else {
      ++done;
    }
  }
  // Nothing is acknowledged that is not on disk.
  if (auto err = oneWrite.commit()) return err;
  return Json{{"done", done}, {"failed", failed}, {"error", first}};
}

Reply handlers::hStopAll(Call& c) {
  if (auto err = c.s.m_->StopAll()) return err;
  return Json();
}

Reply handlers::hRemoveCompleted(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  bool deleteFiles = false;
  base::readField(body, "deleteFiles", deleteFiles);
  Error saved;
  int removed = c.s.m_->RemoveCompleted(deleteFiles, &saved);
  // The count and the error come back separately; when saving failed the error wins and the count
  // is not sent.
  if (saved) return saved;
  return Json{{"removed", removed}};
}

Reply handlers::hGetSettings(Call& c) {
  auto st = c.s.m_->settings();
  model::Settings pub = model::publicSettings(*st);
  // The autostart state is taken from the system for this reply, and changed only in the copy, not
  // in the manager's settings.
  pub.Autostart = plat::AutostartEnabled();
  return Json{{"settings", parsed(model::settingsToJson(pub))},
              {"rev", c.s.m_->SettingsRev()},
              {"defaultExts", model::defaultCaptureExts()},
              {"defaultUA", std::string(source::kDefaultUserAgent)},
              {"bounds", parsed(model::settingBoundsJson())}};
}

Reply handlers::hPutSettings(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  auto current = c.s.m_->settings();
  // settingsFromJson takes text, so the parsed body is written out again; the current settings go
  // in as its second argument.
  auto incoming = model::settingsFromJson(base::dumpJson(body), *current);
  if (!incoming) return newHTTPError(400, "invalid request: " + incoming.error().message());
  // All paths, those of the categories included, are checked before SetSettings, so one refused
  // path leaves the settings as they were.
  for (const std::string* path : {&incoming->DefaultDir, &incoming->YtDlpPath, &incoming->FfmpegPath})
    if (auto err = refuseNulPath(*path)) return err;
  for (const auto& cat : incoming->Categories)
    if (auto err = refuseNulPath(cat.Dir)) return err;
  if (auto err = c.s.m_->SetSettings(*incoming)) {
    // These two errors carry a short code as third argument, which lets the interface tell them
    // apart without reading the message. Other errors are returned as they are.
    if (err.is(manager::ErrUnsafeProgram)) return newHTTPError(400, err.message(), "unsafetool");
    if (err.is(manager::ErrBadProxy)) return newHTTPError(400, err.message(), "badproxy");
    return err;
  }
  // Read back from the manager rather than echoed from incoming, so the reply shows the settings
  // as it holds them.
  auto st = c.s.m_->settings();
  return Json{{"settings", parsed(model::settingsToJson(model::publicSettings(*st)))},
              {"rev", c.s.m_->SettingsRev()}};
}

Reply handlers::hLimit(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  bool on = false;
  std::int64_t kb = 0;
  base::readField(body, "on", on);
  base::readField(body, "kb", kb);
  // Tested while still 64 bits wide. Narrowed first, 4294967297 would typically become 1 and pass
  // as a valid limit.
  if (kb < 0 || kb > kMaxLimitKB) return newHTTPError(400, "invalid limit");
  if (auto err = c.s.m_->SetSpeedLimit(on, static_cast<int>(kb))) return err;
  return Json();
}

Reply handlers::hQueue(Call& c) {
  std::string id = c.var("id"), action = c.var("action");
  if (action == "start") {
    if (auto err = c.s.m_->StartQueue(id)) return err;
    return Json();
  }
  if (action == "stop") {
    if (auto err = c.s.m_->StopQueue(id)) return err;
    return Json();
  }
  if (action == "order") {
    // Only "order" takes a body; "start" and "stop" work from the path alone.
    Json body;
    if (auto err = bodyObject(c, body)) return err;
    std::vector<std::string> ids;
    base::readField(body, "ids", ids);
    if (auto err = c.s.m_->ReorderQueue(id, ids)) return err;
    return Json();
  }
  return newHTTPError(404, "unknown action");
}

Reply handlers::hStats(Call& c) {
  std::string text = c.req.param("days");
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  // A missing, malformed or out-of-range value is not an error but means 30 days: "7" gives 7,
  // while "7d", "0" and "400" all give 30.
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > 366) days = 30;
  return manager::statsViewJson(c.s.m_->StatsSnapshot(days));
}

}  // namespace vtl::api
