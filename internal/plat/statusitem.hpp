// The tray icon on Linux desktops: a StatusNotifierItem with its menu (the
// DBusMenu protocol) on the session bus, which KDE, XFCE, Cinnamon, MATE
// and GNOME (with its AppIndicator extension) show next to the clock.
//
// The item registers with the desktop's StatusNotifierWatcher, now and each
// time one starts later (a panel that starts after the program, or
// restarts). With no watcher, or a watcher that no tray reads, it logs one
// line and waits. The menu is built from the config each time a tray asks
// for it; a chosen entry and the click on the icon run on a thread of their
// own, so a slow one (leaving the program) never holds up the bus.
//
// Threading: Start and Stop may be called from any thread but the bus
// thread; everything else runs on the bus thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/plat/desktop.hpp"
#include "internal/plat/sessionbus.hpp"

namespace vtl::plat {

class StatusItem {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  // The item's bus interfaces and paths (the watcher's too).
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";
  static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

  // Puts the item on the bus; nothing of it fails the caller (problems are
  // logged). env answers XDG_DATA_DIRS and the like, to see whether the icon
  // theme has cfg.IconName.
  static std::shared_ptr<StatusItem> Start(const std::shared_ptr<SessionBus>& bus, TrayConfig cfg, LogFunc log,
                                           const EnvFn& env);
  // Takes the item off the bus and waits for chosen entries still running.
  void Stop();
  ~StatusItem();

  struct State;  // lives on the bus thread

 private:
  StatusItem() = default;
  std::weak_ptr<SessionBus> bus_;
  std::shared_ptr<State> st_;
};

}  // namespace vtl::plat
