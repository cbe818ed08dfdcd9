// What the tray icon stands for: its title and icon, and the menu (open
// the main window, stop all downloads, leave) in the interface's language.
// The platform's tray shows it (plat/statusitem.hpp); the shell's desktop
// (desktop.hpp) puts it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/plat/desktop.hpp"

namespace vtl::manager {
class Manager;
}
namespace vtl::api {
class Server;
}

namespace vtl::app {

// Menu entry IDs.
inline constexpr int kTrayOpen = 1;
inline constexpr int kTrayStopAll = 2;
inline constexpr int kTrayExit = 3;

// The menu in lang ("vi" Vietnamese, anything else English): open, stop all,
// exit, with separators between.
std::vector<plat::TrayItem> trayMenu(const std::string& lang);

// The tray of the running copy: the menu in the interface language; open
// shows the main window, the entries stop all downloads or quit (on the
// chosen entry's own thread: quit may take a while); the end of the desktop
// session is logged and the state written to disk.
plat::TrayConfig trayConfig(const std::shared_ptr<manager::Manager>& m, const std::shared_ptr<api::Server>& s,
                            std::function<void()> quit, std::function<void(const std::string&)> log);

}  // namespace vtl::app
