/*
 * Looks for another instance of the program on the local ports and reports it, and separately
 * brings an extension folder outside the program's own up to date. The warning path goes from a
 * port list through findRunningCopy to the log, then to an error stream. The refresh path compares
 * normalised folder names first, then versions, and only then writes. Nothing is returned to the
 * caller on either path, so the log is where a result or a failed write shows up.
 */
#include "cmd/vtl/othercopy.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "internal/api/server.hpp"
#include "internal/base/json.hpp"
#include "internal/base/version.hpp"
#include "internal/plat/plat.hpp"
#include "cmd/vtl/instance.hpp"

namespace vtl::app {

using base::Json;

std::optional<RunningCopy> findRunningCopy(const std::vector<int>& ports, int ownPort) {
  for (int port : ports) {
    // Skipping ownPort keeps the program from finding itself; zero and negative values are no
    // ports to ask.
    if (port == ownPort || port <= 0) continue;
    // Nothing listening, a slow answer or another program: no copy there.
    auto r = localRequest(port, "GET", "/api/ping", {}, "", 4096);
    if (!r || r->status != 200) continue;
    Json j = base::parseJson(r->body);
    if (!j.is_object()) continue;
    std::string app, version;
    base::readField(j, "app", app);
    base::readField(j, "version", version);
    // The app name alone decides; the version is only carried along for the messages. The first
    // match ends the scan, so later ports are not asked.
    if (app == api::kAppName) return RunningCopy{port, version};
  }
  return std::nullopt;
}

std::string otherCopyWarning(const std::string& lang, const std::string& version) {
  if (lang == "vi")
    return "Một bản Vantrel khác (bản " + version + ") đang chạy từ một thư mục khác.\n\n"
           "Trình duyệt chỉ nối với một bản, nên thao tác trên trình duyệt có thể đi vào bản kia. "
           "Hãy thoát bản kia (bấm chuột phải vào biểu tượng của nó cạnh đồng hồ, chọn Thoát), rồi mở lại bản này.";
  return "Another copy of Vantrel (version " + version + ") is already running from a different folder.\n\n"
         "The browser connects to one copy only, so what you do there may go to the other one. "
         "Exit the other copy (right-click its icon next to the clock, Exit), then start this one again.";
}

void warnAboutOtherCopyOn(const std::vector<int>& ports, int ownPort, bool quiet, const LogSink& log,
                          const std::string& lang, std::FILE* err) {
  auto copy = findRunningCopy(ports, ownPort);
  if (!copy) return;
  // Logged before the quiet check, so a quiet start still leaves a trace.
  log("another copy of VTL (version " + copy->version + ") is running on port " + std::to_string(copy->port));
  if (quiet || !err) return;
  std::fprintf(err, "%s: %s\n", api::kProductName, otherCopyWarning(lang, copy->version).c_str());
  std::fflush(err);
}

void warnAboutOtherCopy(int ownPort, bool quiet, const LogSink& log) {
  std::vector<int> ports;
  // Both ends of the range are included.
  for (int p = api::kFirstPort; p <= api::kLastPort; ++p) ports.push_back(p);
  warnAboutOtherCopyOn(ports, ownPort, quiet, log, plat::SystemLanguage(), stderr);
}

namespace {

// The absolute, cleaned form of a folder in lower case, for comparing; ""
// when it cannot be made absolute.
std::string folderKey(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return "";
  // Normalising resolves "..", but can leave a slash at the end: "/Opt/VTL/ext/../" becomes
  // "/Opt/VTL/", and the steps below turn that into "/opt/vtl". A lone "/" is kept.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The parameter is unsigned because tolower is undefined for negative values, which bytes above
  // 127 would be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void refreshOtherExtensionIn(const std::string& ownFolder, const std::string& otherFolder,
                             const ExtensionPackage& pkg, const LogSink& log) {
  // Calling an empty std::function throws, so a package that lacks either half does nothing.
  if (!pkg.VersionIn || !pkg.Extract) return;
  std::string own = folderKey(ownFolder), other = folderKey(otherFolder);
  // Running from that folder itself: it was written already.
  if (own.empty() || other.empty() || own == other) return;
  extVersion held = pkg.VersionIn(otherFolder);
  if (!held.ours || !base::olderVersion(held.version, api::kVersion)) return;
  if (base::Error err = pkg.Extract(otherFolder)) {
    log("extension folder of the other copy (" + otherFolder + "): " + err.message());
    return;
  }
  log("the extension folder of another copy of VTL (" + otherFolder + ") was brought from " + held.version + " to " +
      api::kVersion);
}

void refreshOtherExtension(const std::string& ownFolder, const ExtensionPackage& pkg, const LogSink& log) {
  refreshOtherExtensionIn(ownFolder, plat::joinPath(plat::DefaultDataDir(), "extension"), pkg, log);
}

}  // namespace vtl::app
