/*
 * Applies the XDG folder rules, finds installed browsers and writes the login entry on Linux. The
 * environment comes in as a function, and the configuration folder computed from it leads to the
 * data folder, the user-dirs file and the autostart entry. The browser search walks a fixed table,
 * takes the first executable found for each row and marks the row whose desktop entry matches the
 * reported default. Text for the autostart entry passes through two escaping layers, argument
 * quoting first and line escaping second, and that order has to stay.
 */
#include "internal/plat/plat_linux.hpp"

#include <fstream>
#include <sstream>

#include <chrono>

#include "internal/base/context.hpp"
#include "internal/plat/other.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::plat {

namespace {

// XDG variables count only when they hold an absolute path.
std::string absoluteEnv(const EnvFn& env, const char* name) {
  std::string v = env(name);
  return (!v.empty() && v.front() == '/') ? v : std::string();
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file sets failbit on ss here, yet str() still gives an empty string, so it counts as
  // read.
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Stops at line.size() at the latest, which keeps the later substr(i) calls in parseUserDirs
// within range.
void skipBlanks(std::string_view line, size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
}

}  // namespace

std::string userConfigDirLinux(const EnvFn& env) {
  std::string xdg = absoluteEnv(env, "XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = env("HOME");
  return home.empty() ? "" : joinPath(home, ".config");
}

std::string defaultDataDirLinux(const EnvFn& env) {
  return defaultDataDirFor(userConfigDirLinux(env), env("HOME"));
}

std::optional<std::string> parseUserDirs(std::string_view content, std::string_view key,
                                         const std::string& home) {
  std::optional<std::string> found;
  size_t start = 0;
  // The comparison includes equality so that a last line without a newline is handled; start then
  // becomes size + 1 and the loop ends.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // Moves on before the checks, because every rejected line uses continue and would otherwise be
    // read again forever.
    start = end + 1;

    size_t i = 0;
    skipBlanks(line, i);
    // This is a prefix test only. A longer name such as XDG_DOWNLOAD_DIR2 passes here and falls
    // out at the check for the equals sign.
    if (line.substr(i, key.size()) != key) continue;
    i += key.size();
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '"') continue;
    ++i;

    // With home /home/u, the value "$HOME/Get" sets relative, skips the six prefix characters,
    // collects Get and ends as /home/u/Get.
    std::string_view rest = line.substr(i);
    bool relative = false;
    constexpr std::string_view homePrefix = "$HOME/";
    if (rest.substr(0, homePrefix.size()) == homePrefix) {
      relative = true;
      i += homePrefix.size();
    } else if (rest.empty() || rest.front() != '/') {
      continue;  // only "$HOME/..." and absolute paths are allowed
    }
    if (relative && home.empty()) continue;

    std::string value;
    // Ends at the closing quote or at the end of the line. A backslash makes the next character
    // literal, so an escaped quote does not end the value.
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // The bare value "$HOME/" leaves nothing after the prefix and means the home folder itself.
    if (relative) value = value.empty() ? home : joinPath(home, value);
    found = value;
  }
  return found;
}

std::string downloadsDirLinux(const EnvFn& env) {
  std::string home = env("HOME");
  std::string config = userConfigDirLinux(env);
  std::string content;
  // A missing file and a file without a valid entry both fall through to the Downloads default.
  if (!config.empty() && readWhole(joinPath(config, "user-dirs.dirs"), content)) {
    if (auto dir = parseUserDirs(content, "XDG_DOWNLOAD_DIR", home)) return *dir;
  }
  return home.empty() ? "." : joinPath(home, "Downloads");
}

std::string secretKeyPathLinux(const EnvFn& env) {
  std::string base = absoluteEnv(env, "XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return "";
    base = joinPath(home, ".local/share");
  }
  return joinPath(base, std::string(kAppFolder) + "/secret.key");
}

namespace {

struct linuxBrowser {
  const char* ID;
  std::vector<const char*> Names;     // executable names on PATH and in /usr/bin etc.
  std::vector<const char*> Fixed;     // vendor install paths (under root)
  const char* Flatpak;                // flatpak application ID, "" for none
  std::vector<const char*> Desktop;   // desktop entries that name it
};

// Same order as knownBrowsers().
const std::vector<linuxBrowser>& linuxBrowsers() {
  // Built on the first call and shared afterwards; the initialisation of a local static is
  // thread-safe. Row order is the order of the resulting list.
  static const std::vector<linuxBrowser> table = {
      {"chrome", {"google-chrome", "google-chrome-stable"}, {"/opt/google/chrome/google-chrome"},
       "com.google.Chrome", {"google-chrome.desktop"}},
      {"edge", {"microsoft-edge", "microsoft-edge-stable"}, {"/opt/microsoft/msedge/microsoft-edge"},
       "com.microsoft.Edge", {"microsoft-edge.desktop"}},
      {"brave", {"brave-browser", "brave-browser-stable", "brave"}, {"/opt/brave.com/brave/brave-browser"},
       "com.brave.Browser", {"brave-browser.desktop"}},
      {"chromium", {"chromium", "chromium-browser"}, {},
       "org.chromium.Chromium", {"chromium.desktop", "chromium-browser.desktop", "chromium_chromium.desktop"}},
      {"vivaldi", {"vivaldi", "vivaldi-stable"}, {"/opt/vivaldi/vivaldi"},
       "com.vivaldi.Vivaldi", {"vivaldi-stable.desktop", "vivaldi.desktop"}},
      {"opera", {"opera"}, {"/usr/lib/x86_64-linux-gnu/opera/opera"},
       "com.opera.Opera", {"opera.desktop", "opera_opera.desktop"}},
      {"coccoc", {"coccoc-browser", "coccoc"}, {"/opt/coccoc/browser/coccoc"},
       "", {"coccoc.desktop", "coccoc-browser.desktop"}},
      {"firefox", {"firefox", "firefox-esr"}, {"/usr/lib/firefox/firefox"},
       "org.mozilla.firefox", {"firefox.desktop", "firefox-esr.desktop", "firefox_firefox.desktop"}},
  };
  return table;
}

// An input of /a::/b gives /a and /b.
std::vector<std::string> splitPathVar(const std::string& pathVar) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    // Empty entries (the current folder) are no place to look for a browser.
    if (end > start) out.push_back(pathVar.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns the first hit in the order PATH, usual folders, vendor paths, flatpak exports. PATH
// folders are used as they stand, while the built-in ones are placed under root. All names are
// tried in one folder before the next folder, so an alternative name early in PATH beats the main
// name later on.
std::string findBrowserExe(const linuxBrowser& b, const linuxBrowserRoots& r) {
  auto under = [&r](const std::string& p) { return r.root.empty() ? p : joinPath(r.root, p); };
  std::vector<std::string> dirs = splitPathVar(r.pathVar);
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) dirs.push_back(under(d));
  for (const auto& dir : dirs)
    for (const char* name : b.Names)
      if (std::string cand = joinPath(dir, name); isExecutableFile(cand)) return cand;
  for (const char* fixed : b.Fixed)
    if (std::string cand = under(fixed); isExecutableFile(cand)) return cand;
  if (*b.Flatpak) {
    std::vector<std::string> exports{under("/var/lib/flatpak/exports/bin")};
    if (!r.home.empty()) exports.push_back(joinPath(r.home, ".local/share/flatpak/exports/bin"));
    for (const auto& dir : exports)
      if (std::string cand = joinPath(dir, b.Flatpak); isExecutableFile(cand)) return cand;
  }
  return "";
}

bool namesDesktop(const linuxBrowser& b, const std::string& desktop) {
  if (desktop.empty()) return false;
  for (const char* d : b.Desktop)
    if (desktop == d) return true;
  // Flatpak entries are named after the application ID, as in com.google.Chrome.desktop. The first
  // test keeps a row without an ID from matching a bare ".desktop".
  return *b.Flatpak && desktop == std::string(b.Flatpak) + ".desktop";
}

}  // namespace

std::vector<Browser> browsersLinux(const linuxBrowserRoots& roots) {
  std::vector<Browser> out;
  for (const auto& b : linuxBrowsers()) {
    std::string exe = findBrowserExe(b, roots);
    if (exe.empty()) continue;
    auto found = makeBrowser(b.ID, exe);
    if (!found) continue;
    found->Default = namesDesktop(b, roots.defaultDesktop);
    out.push_back(*found);
  }
  return out;
}

std::string defaultBrowserDesktopLinux() {
  std::string tool = findOnPath("xdg-settings", processEnv("PATH"));
  if (tool.empty()) return "";
  // xdg-settings is a shell script that asks the desktop; don't let a stuck
  // desktop hold up the browser list.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(3));
  auto out = runCapture(ctx, tool, {"get", "default-web-browser"}, 4096);
  if (!out) return "";
  // Without a newline find gives npos, and substr then takes the whole output.
  std::string line = out->substr(0, out->find('\n'));
  return trimSpace(line);
}

std::string autostartFileLinux(const EnvFn& env) {
  std::string config = userConfigDirLinux(env);
  if (config.empty()) return "";
  return joinPath(joinPath(config, "autostart"), kAutostartEntryFile);
}

// Decides on quoting for the whole argument first, then escapes each character to suit. The
// argument /opt/my app/100% comes out as "/opt/my app/100%%", quotes included.
std::string desktopExecArg(const std::string& arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a lone % would start a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string desktopValueEscape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostartDesktopEntry(const std::string& exe, const std::string& arg) {
  std::string exec = desktopExecArg(exe) + " " + desktopExecArg(arg);
  std::string s = "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Vantrel\n";
  s += "Comment=Start Vantrel at login\n";
  // A reader undoes the line escaping first and the argument quoting second, so they are applied
  // in reverse. One backslash in a path is doubled by the quoting and doubled again here, giving
  // four.
  s += "Exec=" + desktopValueEscape(exec) + "\n";
  s += "Terminal=false\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

std::vector<std::string> shutdownCommandLinux() { return {"systemctl", "poweroff"}; }

}  // namespace vtl::plat
