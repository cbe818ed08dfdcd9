// The tray menu and the clipboard watch. Neither exists on the platforms this
// program runs on (the tray fails at once with plat::ErrNoTray, the watch
// returns at once); the menu is still built the same way everywhere.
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
// shows the main window, the entries stop all downloads or quit; the end of
// the desktop session is logged and the state written to disk.
plat::TrayConfig trayConfig(const std::shared_ptr<manager::Manager>& m, const std::shared_ptr<api::Server>& s,
                            std::function<void()> quit, std::function<void(const std::string&)> log);

// Offers addresses copied to the clipboard; there is no clipboard watch on
// these platforms, so it returns at once.
void watchClipboard(const std::shared_ptr<api::Server>& s, const std::function<bool()>& stopped);

}  // namespace vtl::app
