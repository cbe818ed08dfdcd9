// macOS rules, as pure functions of the environment (testable on any host).
#pragma once

#include <string>
#include <vector>

#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::plat {

// $HOME/Library/Application Support; "" without a home folder.
std::string userConfigDirDarwin(const EnvFn& env);
// DefaultDataDir on macOS.
std::string defaultDataDirDarwin(const EnvFn& env);
// $HOME/Downloads, "." without a home folder.
std::string downloadsDirDarwin(const EnvFn& env);
// $HOME/Library/Application Support/com.vantrel.vtl/secret.key (beside, not
// inside, the default data folder); "" without a home folder.
std::string secretKeyPathDarwin(const EnvFn& env);

inline constexpr const char* kLaunchAgentLabel = "com.vantrel.vtl";
inline constexpr const char* kLaunchAgentFile = "com.vantrel.vtl.plist";
inline constexpr const char* kSystemOpenerDarwin = "/usr/bin/open";

// The known browsers whose bundle holds their executable, looked for in
// systemApps ("/Applications") first and then in home + "/Applications"
// ("" home: only the first).
std::vector<Browser> browsersDarwin(const std::string& systemApps, const std::string& home);
// $HOME/Library/LaunchAgents/com.vantrel.vtl.plist; "" without a home folder.
std::string autostartFileDarwin(const EnvFn& env);
// The launch agent property list that starts exe with arg at login.
std::string launchAgentPlist(const std::string& exe, const std::string& arg);
// osascript asking System Events to shut down.
std::vector<std::string> shutdownCommandDarwin();

}  // namespace vtl::plat
