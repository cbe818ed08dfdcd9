// Linux desktop rules (XDG base and user folders), as pure functions of the
// environment so they can be tested against fake roots.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::plat {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; "" when neither.
std::string userConfigDirLinux(const EnvFn& env);
// DefaultDataDir on Linux.
std::string defaultDataDirLinux(const EnvFn& env);
// XDG_DOWNLOAD_DIR from <config>/user-dirs.dirs when set and valid, else
// $HOME/Downloads, else ".".
std::string downloadsDirLinux(const EnvFn& env);
// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, + "Vantrel/secret.key".
std::string secretKeyPathLinux(const EnvFn& env);

// The value of `key` in a user-dirs.dirs text: lines KEY="$HOME/sub" or
// KEY="/abs/path" (backslash escapes allowed); other forms are ignored; the
// last valid line wins. "$HOME/..." needs a non-empty home.
std::optional<std::string> parseUserDirs(std::string_view content, std::string_view key,
                                         const std::string& home);


inline constexpr const char* kAutostartEntryFile = "vantrel.desktop";
inline constexpr const char* kSystemOpenerLinux = "xdg-open";

// Where browsers are looked for: the PATH folders, then the usual install
// folders (/usr/bin, /usr/local/bin, /snap/bin, vendor folders under /opt,
// flatpak exports), each of them under root ("" for the real system). home
// adds the user's flatpak exports. defaultDesktop is the desktop entry name
// the system reports as its default browser ("google-chrome.desktop").
struct linuxBrowserRoots {
  std::string pathVar;
  std::string root;
  std::string home;
  std::string defaultDesktop;
};
std::vector<Browser> browsersLinux(const linuxBrowserRoots& roots);
// The default browser's desktop entry from xdg-settings; "" when unknown.
std::string defaultBrowserDesktopLinux();

// <config>/autostart/vantrel.desktop (see userConfigDirLinux); "" when there
// is no configuration folder.
std::string autostartFileLinux(const EnvFn& env);
// An XDG autostart entry that starts exe with arg.
std::string autostartDesktopEntry(const std::string& exe, const std::string& arg);
// One argument of a desktop entry's Exec key, quoted when needed (before the
// file's own escaping of backslashes and control characters).
std::string desktopExecArg(const std::string& arg);
// A value escaped for a desktop entry line.
std::string desktopValueEscape(const std::string& value);
// systemctl poweroff.
std::vector<std::string> shutdownCommandLinux();

}  // namespace vtl::plat
