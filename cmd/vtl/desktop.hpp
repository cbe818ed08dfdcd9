// The running copy's place on the desktop: notifications, the tray icon and
// the clipboard watch. Each is on only where the desktop offers it (a
// session bus, a tray, an X display) and, for the tray and the clipboard
// watch, when windows are on; otherwise it stays off and says why once in
// the log. None of them is needed: a server without a desktop runs as well.
//
// Threading: the start and close calls are made by the start-up thread; the
// notification function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/vtl/log.hpp"
#include "internal/plat/desktop.hpp"

namespace vtl::manager {
class Manager;
}
namespace vtl::api {
class Server;
}
namespace vtl::plat {
class SessionBus;
class Notifier;
class StatusItem;
class ClipboardWatch;
}  // namespace vtl::plat

namespace vtl::app {

// The name of the program's icon in the icon theme, and of its desktop entry.
inline constexpr const char* kIconName = "vtl";
inline constexpr const char* kDesktopEntry = "vtl";

class Desktop {
 public:
  explicit Desktop(Logger log);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Connects to the session bus and starts the notifications.
  void startNotifications();
  // What the server shows its notifications with.
  std::function<void(const plat::Notification&)> notifier();
  // The tray icon (not with windows off); its OnSessionEnd also runs when
  // the session bus goes away under the program.
  void startTray(plat::TrayConfig cfg, bool noWindows);
  // Offers download addresses copied to the clipboard while the "clipboard"
  // setting is on (not with windows off: an offer opens the add window).
  void startClipboard(const std::shared_ptr<manager::Manager>& m, const std::shared_ptr<api::Server>& s,
                      bool noWindows);
  // Takes everything down; waits for a chosen menu entry still running.
  void close();

 private:
  Logger log_;
  std::string busError_;  // why there is no bus, "" when there is one
  std::shared_ptr<plat::SessionBus> bus_;
  std::shared_ptr<plat::Notifier> notifier_;
  std::shared_ptr<plat::StatusItem> tray_;
  std::unique_ptr<plat::ClipboardWatch> clipboard_;
  std::mutex endMu_;
  std::function<void()> onSessionEnd_;
};

}  // namespace vtl::app
