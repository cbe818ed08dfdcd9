// The desktop side of the server: what it does when the manager reports a
// finished download or queue (notifications, the completion dialog, leaving
// the program, the shutdown countdown), the browser list, the quit and window
// endpoints, and the removal of another installed copy.
//
// Every reaction runs on the event's own thread; reactions share only the
// server lock, taken for the client map, the pending shutdown and the removal
// mark, and never held across a call into the manager or the platform.
#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/desktop_json.hpp"
#include "internal/plat/plat.hpp"
#include "extension/embed.hpp"

namespace vtl::api {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kAlive = 5s;              // a window that polled this recently is open
constexpr int kShutdownSeconds = 60;     // the countdown before an automatic shutdown
constexpr auto kRemoveRepeat = 15s;      // a repeated removal request within this starts nothing
constexpr auto kOtherGoneLimit = 600s;   // how long the removal watch looks for the copy

}  // namespace

// ---------------------------------------------------------------- event reactions

bool Server::uiAlive() const {
  auto t = now();
  std::lock_guard lk(mu_);
  for (const auto& [cid, c] : clients_)
    if (c.view == "main" && t - c.seen < kAlive) return true;
  return false;
}

bool Server::dialogAlive(const std::string& id) const {
  auto t = now();
  std::lock_guard lk(mu_);
  for (const auto& [cid, c] : clients_)
    if (c.id == id && t - c.seen < kAlive) return true;
  return false;
}

bool Server::queueRunningFor(const std::string& id) const {
  auto d = m_->Get(id);
  if (!d || d->Queue.empty()) return false;
  // Only the queue list is wanted: ask for no changes at all.
  for (const auto& q : m_->TakeSnapshot(m_->Rev()).Queues)
    if (q.ID == d->Queue) return q.Running;
  return false;
}

// The notification of a completed download, with the actions that open its
// file or show its folder. They act on the download as it is when chosen
// (it may have been moved or removed since), through the manager alone: the
// server may be gone by then.
plat::Notification Server::completedNote(const manager::Event& e) {
  plat::Notification n{kProductName, "\xe2\x9c\x93 " + e.Name, {}, {}};  // ✓
  bool vi = language() == "vi";
  n.Actions = {{"open", vi ? "M\xe1\xbb\x9f" : "Open"},                              // Mở
               {"show-in-folder", vi ? "M\xe1\xbb\x9f th\xc6\xb0 m\xe1\xbb\xa5" "c" : "Show in folder"}};  // Mở thư mục
  n.OnAction = [wm = std::weak_ptr<manager::Manager>(m_), id = e.ID, log = opts_.Logf](const std::string& key) {
    auto m = wm.lock();
    if (!m) return;
    Reply r = key == "open" ? openFile(*m, id) : revealFile(*m, id);
    if (!r && log) log("notification action " + key + ": " + r.error().message());
  };
  return n;
}

void Server::onEvent(const manager::Event& e) {
  if (e.Type == "completed" || e.Type == "failed") {
    std::lock_guard lk(mu_);
    uiEvents_.push_back({++uiEventSeq_, e.Type, e.ID, e.Name, e.Error, e.Type == "completed" && !e.Queue.empty()});
    if (uiEvents_.size() > kMaxUIEvents) uiEvents_.pop_front();
  }
  auto st = m_->settings();
  if (e.Type == "failed") {
    if (st->Notify) opts_.Notify(plat::Notification{kProductName, "\xe2\x9c\x97 " + e.Name, {}, {}});  // ✗
    return;
  }
  if (e.Type == "completed") {
    if (st->Notify) opts_.Notify(completedNote(e));
    // A window that shows the list or this download tells the user already,
    // and a queue at work is left to run unattended, its last download too
    // (the event names the queue that ran it; by now it may have stopped).
    if (st->CompleteDialog && !uiAlive() && !dialogAlive(e.ID) && e.Queue.empty() && !queueRunningFor(e.ID))
      OpenWindow("dlg/done/" + e.ID, 560, 330);
    return;
  }
  if (e.Type != "queueDone") return;
  if (e.Action == "exit") {
    if (auto quit = opts_.Quit) later(0ms, [quit] { quit(); });
  } else if (e.Action == "shutdown") {
    startShutdown();
  }
}

void Server::startShutdown() {
  {
    std::lock_guard lk(mu_);
    shutdownAt_ = now() + std::chrono::seconds(kShutdownSeconds);
  }
  if (Error err = opts_.Shutdown(kShutdownSeconds)) {
    {
      std::lock_guard lk(mu_);
      shutdownAt_.reset();
    }
    logf("shutdown: %s", err.message().c_str());
    return;
  }
  // The state answer carries the seconds left; the main window shows them
  // with a way to cancel.
  if (!uiAlive()) ShowMain();
}

Reply handlers::hShutdownCancel(Call& c) {
  {
    std::lock_guard lk(c.s.mu_);
    c.s.shutdownAt_.reset();
  }
  if (Error err = c.s.opts_.Abort()) c.s.logf("abort shutdown: %s", err.message().c_str());
  return Json();
}

// ---------------------------------------------------------------- browsers

Reply handlers::hBrowsers(Call& c) {
  Json browsers = Json::array();
  for (const auto& b : plat::Browsers()) browsers.push_back(b);
  Json paired = Json::array();
  // "own": it paired with the secret of the folder this program wrote, so it
  // is the program's own extension, whatever the browser.
  for (const auto& t : c.s.m_->ExtList())
    paired.push_back(Json{{"origin", t.Origin},
                          {"token", ""},
                          {"name", t.Name},
                          {"browser", t.Browser},
                          {"id", extensionID(t.Origin)},
                          {"own", t.Via == model::kViaSecret},
                          {"created", t.Created}});
  // The built-in extension's ID, which pairs without asking.
  Json known = Json::array();
  if (const std::string& id = extension::BuiltInID(); !id.empty()) known.push_back(id);
  return Json{{"browsers", browsers}, {"extDir", c.s.opts_.ExtDir}, {"paired", paired}, {"knownIds", known}};
}

Reply handlers::hBrowserOpen(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string id;
  base::readField(body, "id", id);
  std::optional<plat::Browser> found;
  for (auto& b : plat::Browsers())
    if (b.ID == id) found = std::move(b);
  if (!found) return newHTTPError(404, "browser not found");
  if (Error err = plat::OpenBrowserPage(found->ExtPage, *found))
    return newHTTPError(400, "cannot start " + found->Name + ": " + err.message());
  // A Chromium browser was started without its page: the user types it in.
  return Json{{"ok", true}, {"page", found->ExtPage}, {"typed", found->Chromium}};
}

// ---------------------------------------------------------------- quit and windows

Reply handlers::hQuit(Call& c) {
  // The answer goes out first; the program ends a moment later.
  if (auto quit = c.s.opts_.Quit) c.s.later(150ms, [quit] { quit(); });
  return Json();
}

Reply handlers::hWindow(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string route;
  base::readField(body, "route", route);  // "w" and "h" are accepted and not used
  if (route.empty()) route = "main";
  return Json{{"url", c.s.WindowURL(route)}};
}

// ---------------------------------------------------------------- another copy

Reply handlers::hRemoveOther(Call& c) {
  Server& s = c.s;
  auto other = plat::FindOtherCopy();
  if (!other) return Json{{"gone", true}};
  if (other->Uninstaller.empty())
    return newHTTPError(400, "the other copy in " + other->Dir + " has no uninstaller");

  bool already = false;
  std::chrono::system_clock::duration since{};
  {
    auto t = s.now();
    std::lock_guard lk(s.mu_);
    already = s.removingOther_;
    since = t - s.removeAsked_;
    s.removingOther_ = true;
    s.removeAsked_ = t;
  }
  // A second click while the uninstaller is still up starts no second one.
  if (already && since < kRemoveRepeat) return Json{{"started", true}};

  bool autostartWas = plat::AutostartEnabled();
  if (Error err = plat::startDetached(other->Uninstaller, {})) {
    if (!already) {
      std::lock_guard lk(s.mu_);
      s.removingOther_ = false;
    }
    return newHTTPError(400, "cannot start the uninstaller " + other->Uninstaller + ": " + err.message());
  }
  s.logf("the uninstaller of the other copy of VTL (%s) was started", other->Dir.c_str());
  // later() threads are waited for by ~Server, and Close ends the watch.
  if (!already) s.later(0ms, [&s, autostartWas] { s.afterOtherCopy(autostartWas); });
  return Json{{"started", true}};
}

void Server::afterOtherCopy(bool autostartWas) {
  struct Unmark {
    Server& s;
    ~Unmark() {
      std::lock_guard lk(s.mu_);
      s.removingOther_ = false;
    }
  } unmark{*this};

  // Every wait ends at Close, so the watch never holds up the program's exit.
  auto end = std::chrono::steady_clock::now() + kOtherGoneLimit;
  while (plat::FindOtherCopy()) {
    if (std::chrono::steady_clock::now() >= end) return;
    if (!ctx_->sleepFor(opts_.OtherPoll)) return;
  }
  logf("the other copy of VTL is gone");

  // The other copy's uninstaller may take the shared login entry with it.
  std::string exe = plat::executablePath();
  if (!autostartWas || exe.empty()) return;
  for (auto wait : opts_.OtherWaits) {
    if (!ctx_->sleepFor(wait)) return;
    if (plat::AutostartEnabled()) continue;
    if (Error err = plat::SetAutostart(true, exe, "--minimized"))
      logf("start with the system: %s", err.message().c_str());
    else
      logf("start with the system: put back after the other copy was removed");
  }
}

}  // namespace vtl::api
