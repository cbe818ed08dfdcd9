/*
 * Starts the desktop parts one by one and takes them down together; a part that is skipped leaves
 * its pointer null, and later code tests for that. startNotifications has to come first, since it
 * makes the bus that the tray also needs and the notifier that notifier() hands out. Loss of the
 * bus and the tray share one session-end callback, while the clipboard watch needs only an X
 * display.
 */
#include "cmd/vtl/desktop.hpp"

#include <atomic>

#include "cmd/vtl/clipoffer.hpp"
#include "internal/api/server.hpp"
#include "internal/manager/manager.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/clipboard_x11.hpp"
#include "internal/plat/notifier.hpp"
#include "internal/plat/sessionbus.hpp"
#include "internal/plat/statusitem.hpp"
#include "internal/plat/trayicon.hpp"

namespace vtl::app {

using manager::Manager;
using net::withoutPassword;

Desktop::Desktop(Logger log) : log_(std::move(log)) {}

Desktop::~Desktop() { close(); }

void Desktop::startNotifications() {
  auto bus = plat::SessionBus::Connect("", [this] {
    std::function<void()> end;
    {
      // Copied under the lock and called after its release, so the callback never runs with endMu_
      // held. A bus lost before startTray finds an empty function and nothing runs.
      std::lock_guard lk(endMu_);
      end = onSessionEnd_;
    }
    if (end) end();
  });
  if (!bus) {
    busError_ = bus.error().message();
    log_.logf("notifications: off (no session bus: %s)", busError_.c_str());
    return;
  }
  bus_ = *bus;
  std::string icon = plat::themeHasIcon(kIconName, plat::processEnv) ? kIconName : "";
  notifier_ = plat::Notifier::Start(bus_, api::kProductName, icon, kDesktopEntry, log_.sink());
}

std::function<void(const plat::Notification&)> Desktop::notifier() {
  if (!notifier_) return [](const plat::Notification&) {};
  // Shares ownership of the notifier, so a call after close() still reaches a live object.
  return [n = notifier_](const plat::Notification& note) { n->Show(note); };
}

void Desktop::startTray(plat::TrayConfig cfg, bool noWindows) {
  {
    std::lock_guard lk(endMu_);
    // Stored before the checks below, so losing the bus runs it even when no tray is shown, and
    // before cfg is moved away.
    onSessionEnd_ = cfg.OnSessionEnd;
  }
  if (noWindows) {
    log_.log("tray: off (windows are off)");
    return;
  }
  if (!bus_) {
    log_.logf("tray: off (no session bus: %s)", busError_.c_str());
    return;
  }
  tray_ = plat::StatusItem::Start(bus_, std::move(cfg), log_.sink(), plat::processEnv);
}

void Desktop::startClipboard(const std::shared_ptr<Manager>& m, const std::shared_ptr<api::Server>& s,
                             bool noWindows) {
  if (noWindows) {
    log_.log("clipboard watch: off (windows are off)");
    return;
  }
  std::string display = plat::processEnv("DISPLAY");
  if (display.empty()) {
    log_.log("clipboard watch: off (no X display)");
    return;
  }
  // Weak pointers keep the watch from holding the manager or the server alive; once either is
  // gone, offers are dropped.
  std::weak_ptr<Manager> wm = m;
  std::weak_ptr<api::Server> ws = s;
  auto wanted = [wm] {
    auto mm = wm.lock();
    auto st = mm ? mm->settings() : nullptr;
    return st && st->Clipboard;
  };
  // The watch's own thread is the only one that calls this.
  auto last = std::make_shared<std::string>();
  auto offer = [wm, ws, last, log = log_](const std::string& text) {
    auto mm = wm.lock();
    auto srv = ws.lock();
    auto st = mm ? mm->settings() : nullptr;
    if (!st || !srv || !st->Clipboard) return;
    auto url = clipboardDownload(text, st->Capture);
    // The same address again right after itself (copied twice, or taken
    // over by a clipboard manager), or one already in the list (copied from
    // the interface, say), is not offered again.
    bool again = url && *url == *last;
    *last = url ? *url : std::string();
    // With address A copied twice, then text without an address, then A again, the second A is
    // dropped, the text clears last, and the final A depends only on FindByURL.
    if (!url || again || !mm->FindByURL(*url).empty()) return;
    if (auto e = srv->PromptAdd(*url))
      log.logf("clipboard: add %s: %s", withoutPassword(*url).c_str(), e.message().c_str());
  };
  auto watch = plat::ClipboardWatch::Start(display, wanted, offer, log_.sink());
  if (!watch) {
    log_.logf("clipboard watch: off (%s)", watch.error().message().c_str());
    return;
  }
  clipboard_ = std::move(*watch);
  log_.logf("clipboard watch: on (X display %s; offers addresses while the clipboard setting is on)", display.c_str());
}

// Stops the users of the bus before closing it. The pointers are null afterwards, so the
// destructor's second call does nothing.
void Desktop::close() {
  if (clipboard_) clipboard_->Stop();
  if (tray_) tray_->Stop();
  if (notifier_) notifier_->Stop();
  if (bus_) bus_->Close();
  clipboard_.reset();
  tray_.reset();
  notifier_.reset();
  bus_.reset();
}

}  // namespace vtl::app
