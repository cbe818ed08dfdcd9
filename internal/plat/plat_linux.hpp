// Linux desktop rules (XDG base and user folders), as pure functions of the
// environment so they can be tested against fake roots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vtl::plat
