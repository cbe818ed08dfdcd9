/*
 * Derives macOS paths, the list of installed browsers and launch text from an environment lookup
 * or from roots the caller passes in. The configuration folder taken from HOME feeds both the
 * default data folder and the key path, so an empty HOME travels through as an empty string that
 * each rule has to handle. The browser search is the part that looks at the disk, testing one
 * bundle path after another. Text placed in the property list is escaped first, because the list
 * is built by plain concatenation.
 */
#include "internal/plat/plat_darwin.hpp"

#include <string_view>

#include "internal/plat/other.hpp"

namespace vtl::plat {

std::string userConfigDirDarwin(const EnvFn& env) {
  std::string home = env("HOME");
  if (home.empty()) return "";
  return joinPath(home, "Library/Application Support");
}

std::string defaultDataDirDarwin(const EnvFn& env) {
  return defaultDataDirFor(userConfigDirDarwin(env), env("HOME"));
}

std::string downloadsDirDarwin(const EnvFn& env) {
  std::string home = env("HOME");
  return home.empty() ? "." : joinPath(home, "Downloads");
}

std::string secretKeyPathDarwin(const EnvFn& env) {
  std::string config = userConfigDirDarwin(env);
  if (config.empty()) return "";
  return joinPath(config, "com.vantrel.vtl/secret.key");
}

namespace {

struct bundleInfo {
  const char* ID;
  const char* Bundle;
  const char* Exe;
};
// Same order as knownBrowsers().
constexpr bundleInfo kBundles[] = {
    {"chrome", "Google Chrome.app", "Google Chrome"},
    {"edge", "Microsoft Edge.app", "Microsoft Edge"},
    {"brave", "Brave Browser.app", "Brave Browser"},
    {"chromium", "Chromium.app", "Chromium"},
    {"vivaldi", "Vivaldi.app", "Vivaldi"},
    {"opera", "Opera.app", "Opera"},
    {"coccoc", "CocCoc.app", "CocCoc"},
    {"firefox", "Firefox.app", "firefox"},
};

// One pass over the bytes, so the ampersand of an entity just written is not escaped a second
// time: R&D becomes R&amp;D. UTF-8 sequences pass through unchanged because the five special
// characters are ASCII.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<Browser> browsersDarwin(const std::string& systemApps, const std::string& home) {
  std::vector<std::string> roots{systemApps};
  if (!home.empty()) roots.push_back(joinPath(home, "Applications"));
  std::vector<Browser> out;
  for (const auto& b : kBundles) {
    for (const auto& root : roots) {
      // For chrome under /Applications this gives /Applications/Google
      // Chrome.app/Contents/MacOS/Google Chrome.
      std::string exe = joinPath(joinPath(joinPath(root, b.Bundle), "Contents/MacOS"), b.Exe);
      if (!fileExists(exe)) continue;
      if (auto found = makeBrowser(b.ID, exe)) out.push_back(*found);
      // The first root that holds the executable settles this browser, even when makeBrowser
      // returns nothing, so a browser is listed at most once and the system copy wins.
      break;
    }
  }
  return out;
}

std::string autostartFileDarwin(const EnvFn& env) {
  std::string home = env("HOME");
  if (home.empty()) return "";
  return joinPath(joinPath(home, "Library/LaunchAgents"), kLaunchAgentFile);
}

std::string launchAgentPlist(const std::string& exe, const std::string& arg) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n<dict>\n";
  s += "\t<key>Label</key>\n\t<string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n\t<array>\n";
  // Program and argument are separate array entries, so a space in the path does not split it.
  s += "\t\t<string>" + xmlEscape(exe) + "</string>\n";
  s += "\t\t<string>" + xmlEscape(arg) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

std::vector<std::string> shutdownCommandDarwin() {
  return {"/usr/bin/osascript", "-e", "tell application \"System Events\" to shut down"};
}

}  // namespace vtl::plat
