// Desktop integration: installed browsers and the interface's app window,
// detached starts, start at login, shutting the computer down, the records
// of notifications and the tray (shown by notifier.hpp and statusitem.hpp),
// process trees, another installed copy and the system proxy.
//
// The entry points read the real system on every call. The rules behind them
// are pure functions (here, in plat_darwin.hpp, plat_linux.hpp and other.hpp)
// that take their roots as arguments, so every platform's rules are tested on
// any host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::plat {

// One installed browser (JSON form in desktop_json.hpp).
struct Browser {
  std::string ID;       // "chrome", "edge", ... (see knownBrowsers)
  std::string Name;     // display name
  std::string Path;     // the browser's executable file
  bool Chromium = false;  // can open "app" windows and load the extension
  bool Default = false;   // the system's default browser (never on macOS)
  std::string ExtPage;  // the browser's own page for managing extensions
};

// Another installed copy of the program.
struct OtherCopy {
  std::string Dir;
  std::string Exe;
  std::string Uninstaller;  // "" when it has none
};

// One entry of a tray menu.
struct TrayItem {
  int ID = 0;
  std::string Title;
  bool Separator = false;
  bool Disabled = false;
};

// What the shell hands to a tray: its title and icon, the menu (built anew
// each time it opens) and what happens on opening, on a chosen entry and when
// the desktop session ends.
struct TrayConfig {
  std::string Title;
  std::string IconName;   // the icon's name in the desktop's icon theme, when installed there
  std::string_view Icon;  // a multi-size icon file
  std::function<std::vector<TrayItem>()> Menu;
  std::function<void()> OnOpen;
  std::function<void(int id)> OnChoose;
  std::function<void()> OnSessionEnd;
};

// A notification of the desktop. Actions are offered only where the
// desktop's notification service shows them.
struct Notification {
  std::string Title;
  std::string Text;
  std::vector<std::pair<std::string, std::string>> Actions;  // key, label, in order
  // Runs with the key of the action the user chose, on a thread of its own.
  std::function<void(const std::string& key)> OnAction;
};

// The system's proxy settings; host:port texts.
struct ProxyInfo {
  bool Enabled = false;
  std::string HTTP;
  std::string HTTPS;
  std::string SOCKS;
  std::vector<std::string> Bypass;
};

// The browsers the program knows, in listing order.
struct browserKind {
  const char* ID;
  const char* Name;
  const char* ExtPage;
  bool Chromium;
};
const std::vector<browserKind>& knownBrowsers();
// A Browser of a known kind at path; nullopt for an unknown ID.
std::optional<Browser> makeBrowser(const std::string& id, const std::string& path);

// OpenAppWindow without any Chromium-family browser installed.
extern const base::Error ErrNoAppBrowser;
// Start at login without a home folder.
extern const base::Error ErrNoHome;

// ---- browsers and windows

// The installed known browsers, in table order.
std::vector<Browser> Browsers();
// The browser for the interface window: the preferred one when installed and
// Chromium-family, else the default browser when ranked, else the best
// ranked (Edge, Chrome, Brave, Chromium, Vivaldi), else the first Chromium
// one; none without a Chromium-family browser. preferredID "" or "auto"
// prefers nothing.
std::optional<Browser> pickAppBrowser(const std::vector<Browser>& list, const std::string& preferredID);
// The whole command line (path first) of an app window; the size is passed
// only when both sides are at least 1.
std::vector<std::string> appWindowArgs(const Browser& b, const std::string& address, int width, int height);
// Opens address as an app window; answers the ID of the browser used.
// ErrNoAppBrowser when none fits: the caller falls back to systemOpener.
base::Result<std::string> OpenAppWindow(const std::string& address, int width, int height,
                                        const std::string& preferredID);
// Starts the browser on page; Chromium browsers (which refuse their own
// internal pages from the command line) and an empty page start it bare.
base::Error OpenBrowserPage(const std::string& page, const Browser& b);
// The command line that hands target (an address or a file) to the system's
// opener: "/usr/bin/open" on macOS, xdg-open elsewhere. A target that begins
// with "-" is passed as "./-..." so it can never read as an option.
std::vector<std::string> openerCommand(const std::string& target);
// Starts openerCommand(target) detached.
base::Error OpenWithSystem(const std::string& target);

// ---- start at login

// The launch-at-login file; "" without a home folder.
std::string autostartFile();
// on: writes the file naming exe and arg (folders 0755, file 0644); off:
// removes it (a missing file is fine). ErrNoHome without a home folder.
base::Error SetAutostart(bool on, const std::string& exe, const std::string& arg);
// Whether the launch-at-login file exists (its content is not looked at).
bool AutostartEnabled();
// SetAutostart's file work at path with the given content.
base::Error setAutostartAt(const std::string& path, bool on, const std::string& content);

// ---- shutdown

// Shuts the computer down once seconds have passed, unless AbortShutdown
// comes first. Returns at once; a new call replaces a pending one. Fails only
// when this system has no shutdown command.
base::Error Shutdown(int seconds);
// Cancels a pending Shutdown; nothing to do is success.
base::Error AbortShutdown();
// The timer behind Shutdown (tests swap its command for a harmless one).
ShutdownTimer& shutdownTimer();
// The command line that shuts this system down.
std::vector<std::string> shutdownCommand();

// ---- other copy, proxy

// Another installed copy named by VTL_OTHER_INSTALL, or none.
std::optional<OtherCopy> FindOtherCopy();
// The system proxy. Always the empty (disabled) record: macOS settings are
// not read, and elsewhere the network transport reads the standard proxy
// variables itself when this is disabled.
ProxyInfo SystemProxy();

}  // namespace vtl::plat
