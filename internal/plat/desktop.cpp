#include "internal/plat/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/plat/other.hpp"
#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"

namespace vtl::plat {

using base::Error;
using base::Result;

const Error ErrNoAppBrowser = Error::sentinel("no browser that can open an app window was found");
const Error ErrNoHome = Error::sentinel("no home folder was found");

// ---------------------------------------------------------------- browsers

const std::vector<browserKind>& knownBrowsers() {
  // Built on the first call and shared afterwards. One display name is split after its hex escapes
  // because the following "c" is itself a hex digit and would be read as part of the escape.
  static const std::vector<browserKind> table = {
      {"chrome", "Google Chrome", "chrome://extensions", true},
      {"edge", "Microsoft Edge", "edge://extensions", true},
      {"brave", "Brave", "brave://extensions", true},
      {"chromium", "Chromium", "chrome://extensions", true},
      {"vivaldi", "Vivaldi", "vivaldi://extensions", true},
      {"opera", "Opera", "opera://extensions", true},
      {"coccoc", "C\xe1\xbb\x91" "c C\xe1\xbb\x91" "c", "coccoc://extensions", true},
      {"firefox", "Firefox", "about:debugging#/runtime/this-firefox", false},
  };
  return table;
}

// Default stays false, since the table cannot know it; whoever lists the browsers has to set it.
std::optional<Browser> makeBrowser(const std::string& id, const std::string& path) {
  for (const auto& k : knownBrowsers()) {
    if (id != k.ID) continue;
    Browser b;
    b.ID = k.ID;
    b.Name = k.Name;
    b.Path = path;
    b.Chromium = k.Chromium;
    b.ExtPage = k.ExtPage;
    return b;
  }
  return std::nullopt;
}

namespace {

// Lower is better; 0 means unranked.
int appRank(const std::string& id) {
  // A Chromium-family browser left out here, such as opera or coccoc, can still be picked, but
  // only as the preferred one or as the last resort.
  if (id == "edge") return 1;
  if (id == "chrome") return 2;
  if (id == "brave") return 3;
  if (id == "chromium") return 4;
  if (id == "vivaldi") return 5;
  return 0;
}

}  // namespace

std::optional<Browser> pickAppBrowser(const std::vector<Browser>& list, const std::string& preferredID) {
  // Holds pointers into list, so list must outlive the search; each return copies the Browser out,
  // which lets callers pass a temporary.
  std::vector<const Browser*> chromium;
  for (const auto& b : list)
    if (b.Chromium) chromium.push_back(&b);
  if (chromium.empty()) return std::nullopt;
  // A preferred browser that is missing or not Chromium-family is no error: the search goes on
  // with the rules below.
  if (!preferredID.empty() && preferredID != "auto") {
    for (const Browser* b : chromium)
      if (b->ID == preferredID) return *b;
  }
  // An unranked default is passed over: with opera as default and brave and chrome installed, the
  // loop below picks chrome (rank 2 before 3).
  for (const Browser* b : chromium)
    if (b->Default && appRank(b->ID) > 0) return *b;
  const Browser* best = nullptr;
  for (const Browser* b : chromium) {
    int r = appRank(b->ID);
    if (r > 0 && (!best || r < appRank(best->ID))) best = b;
  }
  // best is null when no candidate is ranked; front() is valid because the empty case returned
  // above.
  return best ? *best : *chromium.front();
}

std::vector<std::string> appWindowArgs(const Browser& b, const std::string& address, int width, int height) {
  // A size of 1280 by 800 adds "1280,800" under both switches; 0 by 800 adds neither and the
  // browser decides.
  std::vector<std::string> cmd{b.Path, "--app=" + address};
  if (width >= 1 && height >= 1) {
    std::string size = std::to_string(width) + "," + std::to_string(height);
    cmd.push_back("--window-size=" + size);
    cmd.push_back("--app-window-size=" + size);
  }
  return cmd;
}

std::vector<Browser> Browsers() {
#ifdef __APPLE__
  return browsersDarwin("/Applications", processEnv("HOME"));
#else
  // The environment is read here and passed on as plain values, so the listing rule can be given
  // other roots.
  linuxBrowserRoots roots;
  roots.pathVar = processEnv("PATH");
  roots.home = processEnv("HOME");
  roots.defaultDesktop = defaultBrowserDesktopLinux();
  return browsersLinux(roots);
#endif
}

namespace {

// The first element is the program, the rest its arguments. The guard is needed because front() on
// an empty vector is undefined.
Error startCommand(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return Error::make("empty command");
  return startDetached(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()));
}

}  // namespace

Result<std::string> OpenAppWindow(const std::string& address, int width, int height,
                                  const std::string& preferredID) {
  auto b = pickAppBrowser(Browsers(), preferredID);
  if (!b) return ErrNoAppBrowser;
  // An Error tests true when it holds a failure, so this leaves early only if the start failed.
  if (Error err = startCommand(appWindowArgs(*b, address, width, height))) return err;
  return b->ID;
}

Error OpenBrowserPage(const std::string& page, const Browser& b) {
  if (b.Chromium || page.empty()) return startDetached(b.Path, {});
  return startDetached(b.Path, {page});
}

std::vector<std::string> openerCommand(const std::string& target) {
  // rfind with position 0 can match only at the very start, which makes it a prefix test:
  // "-notes.txt" becomes "./-notes.txt", while "a-b.txt" is unchanged.
  std::string arg = target.rfind('-', 0) == 0 ? "./" + target : target;
#ifdef __APPLE__
  return {kSystemOpenerDarwin, arg};
#else
  return {kSystemOpenerLinux, arg};
#endif
}

Error OpenWithSystem(const std::string& target) { return startCommand(openerCommand(target)); }

// ---------------------------------------------------------------- autostart

namespace {

// Each step runs only while err is empty, so the first failure is the one reported, and the target
// keeps its old content unless the rename succeeds.
Error writeWhole(const std::string& path, const std::string& content, mode_t mode) {
  // Written beside and renamed, so login never sees half a file.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::fromErrno("write " + path, errno);
  Error err;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0 && !err) {
    ssize_t n = ::write(fd, p, left);
    // A signal may interrupt the write before any byte is taken; the same bytes are then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::fromErrno("write " + path, errno);
    else {
      // write may accept fewer bytes than asked: after 100 of 250, the next round offers the
      // remaining 150.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The mode given to open is cut by the umask and ignored for a leftover temporary file, so it is
  // set again explicitly.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::fromErrno("write " + path, errno);
  // Must come before the rename, otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("write " + path, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::fromErrno("write " + path, errno);
  // Only reached once open has succeeded, so there is a temporary file to clear away after a
  // failure.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Error setAutostartAt(const std::string& path, bool on, const std::string& content) {
  // Checked before looking at on, so switching off without a home folder fails with ErrNoHome as
  // well.
  if (path.empty()) return ErrNoHome;
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove " + path, errno);
    return {};
  }
  // The folder must exist first, because the temporary file is created in it too.
  if (Error err = makeDirsWithMode(parentDir(path), 0755)) return err;
  return writeWhole(path, content, 0644);
}

std::string autostartFile() { return onHost(autostartFileDarwin, autostartFileLinux); }

Error SetAutostart(bool on, const std::string& exe, const std::string& arg) {
#ifdef __APPLE__
  std::string content = on ? launchAgentPlist(exe, arg) : std::string();
#else
  std::string content = on ? autostartDesktopEntry(exe, arg) : std::string();
#endif
  return setAutostartAt(autostartFile(), on, content);
}

bool AutostartEnabled() { return fileExists(autostartFile()); }

// ---------------------------------------------------------------- shutdown

std::vector<std::string> shutdownCommand() {
#ifdef __APPLE__
  return shutdownCommandDarwin();
#else
  return shutdownCommandLinux();
#endif
}

ShutdownTimer& shutdownTimer() {
  // One timer per process, created on first use. The command is looked up when the callback runs,
  // not when the timer is made.
  static ShutdownTimer timer([] { return startCommand(shutdownCommand()); });
  return timer;
}

// The program is looked for now, while the caller can still be told; a failure at the end of the
// delay would come after this call has returned. A negative delay counts as 0.
Error Shutdown(int seconds) {
  std::string program = shutdownCommand().front();
  if (findOnPath(program, processEnv("PATH")).empty())
    return Error::make("cannot shut down: " + program + " was not found");
  return shutdownTimer().schedule(std::chrono::seconds(seconds < 0 ? 0 : seconds));
}

Error AbortShutdown() {
  shutdownTimer().abort();
  return {};
}

// ---------------------------------------------------------------- proxy

ProxyInfo SystemProxy() { return {}; }

}  // namespace vtl::plat
