// Another copy of the program on this computer: the warning when one started
// from a different folder already answers on a local port, and keeping the
// browser-extension folder of an installed copy up to date.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::app {

using LogSink = std::function<void(const std::string&)>;

// A copy that answered "/api/ping" as "vtl".
struct RunningCopy {
  int port = 0;
  std::string version;
};

// The first of ports, other than ownPort, where a program answers
// "GET /api/ping" with status 200 and "app" "vtl" (5 s per port at most).
std::optional<RunningCopy> findRunningCopy(const std::vector<int>& ports, int ownPort);

// The warning shown on the standard error stream, without the product name
// in front: Vietnamese for lang "vi", English otherwise.
std::string otherCopyWarning(const std::string& lang, const std::string& version);

// Looks at the default ports other than ownPort; a copy found there is
// logged and, unless quiet, named on the standard error stream in the
// system language. Started on a thread of its own once the server listens.
void warnAboutOtherCopy(int ownPort, bool quiet, const LogSink& log);
// The same over any ports, language and stream (for tests).
void warnAboutOtherCopyOn(const std::vector<int>& ports, int ownPort, bool quiet, const LogSink& log,
                          const std::string& lang, std::FILE* err);

// The extension package as the refresh needs it: which version of this
// program's extension a folder holds, and writing the built-in one there.
struct extVersion {
  std::string version;
  bool ours = false;  // the folder holds this program's extension (same key)
};
struct ExtensionPackage {
  std::function<extVersion(const std::string& folder)> VersionIn;
  std::function<base::Error(const std::string& folder)> Extract;
};

// Brings otherFolder (an installed copy's extension folder) to this
// program's extension when it holds an older version of it; nothing when it
// is ownFolder (compared as absolute, cleaned paths without regard to case),
// holds another make's extension, or is as new or newer. Failures are logged.
void refreshOtherExtensionIn(const std::string& ownFolder, const std::string& otherFolder,
                             const ExtensionPackage& pkg, const LogSink& log);
// The same for the "extension" folder of the default data folder, where an
// installed copy keeps it.
void refreshOtherExtension(const std::string& ownFolder, const ExtensionPackage& pkg, const LogSink& log);

}  // namespace vtl::app
