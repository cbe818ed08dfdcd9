// Desktop integration of the platform layer: browser discovery and choice,
// app window command lines, start at login, other copies, child processes
// (detached starts, process groups, captured output) and the shutdown timer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/plat/desktop.hpp"
#include "internal/plat/desktop_json.hpp"
#include "internal/plat/other.hpp"
#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"
#include "internal/plat/plat_unix.hpp"
#include "support/plat_env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::plat {
namespace {

using test::eventually;
using test::MapEnv;
using test::ScopedEnv;
using test::TempDir;

namespace fs = std::filesystem;

void makeFile(const std::string& path, const std::string& content = "", mode_t mode = 0755) {
  fs::create_directories(parentDir(path));
  test::spit(path, content);
  ::chmod(path.c_str(), mode);
}

// A shell script that writes its arguments, one per line, to log (needing
// nothing from PATH).
void makeRecorder(const std::string& path, const std::string& log) {
  makeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + ".tmp'\n/bin/mv '" + log +
                     ".tmp' '" + log + "'\n");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> ids(const std::vector<Browser>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.ID);
  return out;
}

std::vector<Browser> listOf(const std::vector<std::string>& idList, const std::string& defaultID = "") {
  std::vector<Browser> out;
  for (const auto& id : idList) {
    auto b = makeBrowser(id, "/x/" + id);
    EXPECT_TRUE(b) << id;
    if (!b) continue;
    b->Default = id == defaultID;
    out.push_back(*b);
  }
  return out;
}

// ---------------------------------------------------------------- browser choice

TEST(PlatPickAppBrowser, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string preferred;
    std::string defaultID;
    std::string want;  // "" = none
  };
  const Case cases[] = {
      {"chrome and opera give chrome", {"chrome", "opera"}, "", "", "chrome"},
      {"opera and coccoc give opera", {"opera", "coccoc"}, "", "", "opera"},
      {"firefox alone gives none", {"firefox"}, "", "", ""},
      {"nothing installed", {}, "auto", "", ""},
      {"preferred not installed is ignored", {"chrome", "brave"}, "edge", "", "chrome"},
      {"preferred installed wins over rank", {"edge", "chrome", "brave"}, "brave", "", "brave"},
      {"preferred non-chromium is ignored", {"firefox", "vivaldi"}, "firefox", "", "vivaldi"},
      {"auto ranks edge first", {"chrome", "vivaldi", "edge"}, "auto", "", "edge"},
      {"ranking beats list order", {"vivaldi", "chromium", "brave"}, "", "", "brave"},
      {"ranked default first", {"edge", "chrome", "brave"}, "", "brave", "brave"},
      {"unranked default is not preferred", {"opera", "chrome"}, "", "opera", "chrome"},
      {"default firefox changes nothing", {"firefox", "chromium"}, "", "firefox", "chromium"},
      {"preferred beats default", {"edge", "chrome"}, "chrome", "edge", "chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickAppBrowser(listOf(c.installed, c.defaultID), c.preferred);
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
}

TEST(PlatAppWindowArgs, SizeOnlyWhenBothSidesSet) {
  Browser b = *makeBrowser("chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  struct Case {
    int w, h;
    std::vector<std::string> want;
  };
  const std::string addr = "http://127.0.0.1:28640/w/abc?x=1&y=2";
  const Case cases[] = {
      {800, 600, {b.Path, "--app=" + addr, "--window-size=800,600", "--app-window-size=800,600"}},
      {1, 1, {b.Path, "--app=" + addr, "--window-size=1,1", "--app-window-size=1,1"}},
      {0, 600, {b.Path, "--app=" + addr}},
      {800, 0, {b.Path, "--app=" + addr}},
      {-5, -5, {b.Path, "--app=" + addr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(appWindowArgs(b, addr, c.w, c.h), c.want);
  }
}

TEST(PlatBrowserRecord, KnownTableAndJson) {
  EXPECT_EQ(ids(listOf({"chrome", "edge", "brave", "chromium", "vivaldi", "opera", "coccoc", "firefox"})),
            (std::vector<std::string>{"chrome", "edge", "brave", "chromium", "vivaldi", "opera", "coccoc", "firefox"}));
  EXPECT_FALSE(makeBrowser("netscape", "/x"));
  Browser cc = *makeBrowser("coccoc", "/p");
  EXPECT_EQ(cc.Name, "C\xe1\xbb\x91" "c C\xe1\xbb\x91" "c");
  EXPECT_TRUE(cc.Chromium);
  Browser ff = *makeBrowser("firefox", "/f");
  EXPECT_FALSE(ff.Chromium);
  EXPECT_EQ(ff.ExtPage, "about:debugging#/runtime/this-firefox");

  nlohmann::json j = cc;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"coccoc","name":"Cốc Cốc","path":"/p","chromium":true,
                                         "default":false,"extPage":"coccoc://extensions"})"));
}

// ---------------------------------------------------------------- browser discovery

TEST(PlatBrowsersDarwin, BundlesInBothApplicationFolders) {
  struct Install {
    std::string where;  // "sys" or "home"
    std::string bundle, exe;
  };
  struct Case {
    const char* name;
    std::vector<Install> installs;
    std::vector<std::string> wantIDs;
    std::vector<std::string> wantPaths;  // "{S}" system apps, "{H}" home
    std::string wantApp;                 // pickAppBrowser with "auto"
  };
  const Case cases[] = {
      {"chrome and opera",
       {{"sys", "Opera.app", "Opera"}, {"sys", "Google Chrome.app", "Google Chrome"}},
       {"chrome", "opera"},
       {"{S}/Google Chrome.app/Contents/MacOS/Google Chrome", "{S}/Opera.app/Contents/MacOS/Opera"},
       "chrome"},
      {"opera and coccoc",
       {{"sys", "CocCoc.app", "CocCoc"}, {"sys", "Opera.app", "Opera"}},
       {"opera", "coccoc"},
       {"{S}/Opera.app/Contents/MacOS/Opera", "{S}/CocCoc.app/Contents/MacOS/CocCoc"},
       "opera"},
      {"firefox only", {{"sys", "Firefox.app", "firefox"}}, {"firefox"},
       {"{S}/Firefox.app/Contents/MacOS/firefox"}, ""},
      {"only under the home folder", {{"home", "Brave Browser.app", "Brave Browser"}}, {"brave"},
       {"{H}/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"}, "brave"},
      {"system copy wins over the home one",
       {{"home", "Microsoft Edge.app", "Microsoft Edge"}, {"sys", "Microsoft Edge.app", "Microsoft Edge"}},
       {"edge"},
       {"{S}/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"},
       "edge"},
      {"bundle without its executable", {{"sys", "Vivaldi.app", ""}}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string sys = tmp.file("Applications"), home = tmp.file("home");
    fs::create_directories(sys);
    fs::create_directories(home);
    for (const auto& in : c.installs) {
      std::string root = in.where == "sys" ? sys : joinPath(home, "Applications");
      std::string macos = joinPath(joinPath(root, in.bundle), "Contents/MacOS");
      if (in.exe.empty()) fs::create_directories(macos);
      else makeFile(joinPath(macos, in.exe), "", 0644);  // only existence counts
    }
    auto got = browsersDarwin(sys, home);
    EXPECT_EQ(ids(got), c.wantIDs);
    std::vector<std::string> paths, want;
    for (const auto& b : got) {
      paths.push_back(b.Path);
      EXPECT_FALSE(b.Default) << b.ID;
    }
    for (std::string p : c.wantPaths) {
      if (p.rfind("{S}", 0) == 0) p = sys + p.substr(3);
      if (p.rfind("{H}", 0) == 0) p = home + p.substr(3);
      want.push_back(p);
    }
    EXPECT_EQ(paths, want);
    auto app = pickAppBrowser(got, "auto");
    EXPECT_EQ(app ? app->ID : "", c.wantApp);
  }
}

TEST(PlatBrowsersLinux, PathInstallFoldersAndDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> files;       // executables, relative to the fake root
    std::vector<std::string> plainFiles;  // not executable
    std::string defaultDesktop;
    std::vector<std::string> wantIDs;
    std::vector<std::string> wantPaths;  // relative to the fake root
    std::string wantDefault;
    std::string wantApp;
  };
  const Case cases[] = {
      {"chrome and opera on PATH", {"path/google-chrome-stable", "path/opera"}, {}, "", {"chrome", "opera"},
       {"path/google-chrome-stable", "path/opera"}, "", "chrome"},
      {"opera and coccoc", {"usr/bin/opera", "usr/bin/coccoc-browser"}, {}, "", {"opera", "coccoc"},
       {"usr/bin/opera", "usr/bin/coccoc-browser"}, "", "opera"},
      {"firefox only", {"usr/bin/firefox"}, {}, "firefox.desktop", {"firefox"}, {"usr/bin/firefox"}, "firefox", ""},
      {"PATH before the usual folders", {"usr/bin/chromium", "path/chromium-browser"}, {}, "", {"chromium"},
       {"path/chromium-browser"}, "", "chromium"},
      {"vendor folder, snap and user flatpak",
       {"opt/google/chrome/google-chrome", "snap/bin/chromium", "home/.local/share/flatpak/exports/bin/com.brave.Browser"},
       {}, "", {"chrome", "brave", "chromium"},
       {"opt/google/chrome/google-chrome", "home/.local/share/flatpak/exports/bin/com.brave.Browser", "snap/bin/chromium"},
       "", "chrome"},
      {"system flatpak marks its desktop entry default",
       {"var/lib/flatpak/exports/bin/com.microsoft.Edge", "usr/local/bin/vivaldi-stable"}, {},
       "com.microsoft.Edge.desktop", {"edge", "vivaldi"},
       {"var/lib/flatpak/exports/bin/com.microsoft.Edge", "usr/local/bin/vivaldi-stable"}, "edge", "edge"},
      {"ranked default is taken", {"usr/bin/microsoft-edge", "usr/bin/brave-browser"}, {}, "brave-browser.desktop",
       {"edge", "brave"}, {"usr/bin/microsoft-edge", "usr/bin/brave-browser"}, "brave", "brave"},
      {"a file that may not run is skipped", {}, {"usr/bin/google-chrome"}, "", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string root = tmp.file("root");
    fs::create_directories(joinPath(root, "path"));
    for (const auto& f : c.files) makeFile(joinPath(root, f));
    for (const auto& f : c.plainFiles) makeFile(joinPath(root, f), "", 0644);
    linuxBrowserRoots roots;
    roots.pathVar = "::" + joinPath(root, "path") + ":" + joinPath(root, "nowhere");
    roots.root = root;
    roots.home = joinPath(root, "home");
    roots.defaultDesktop = c.defaultDesktop;
    auto got = browsersLinux(roots);
    EXPECT_EQ(ids(got), c.wantIDs);
    std::vector<std::string> paths, want;
    std::string defaults;
    for (const auto& b : got) {
      paths.push_back(b.Path);
      if (b.Default) defaults += b.ID;
    }
    for (const auto& p : c.wantPaths) want.push_back(joinPath(root, p));
    EXPECT_EQ(paths, want);
    EXPECT_EQ(defaults, c.wantDefault);
    auto app = pickAppBrowser(got, "");
    EXPECT_EQ(app ? app->ID : "", c.wantApp);
  }
}

// ---------------------------------------------------------------- start at login

TEST(PlatAutostartDarwin, FileAndPropertyList) {
  EXPECT_EQ(autostartFileDarwin(MapEnv{{{"HOME", "/Users/a"}}}), "/Users/a/Library/LaunchAgents/com.vantrel.vtl.plist");
  EXPECT_EQ(autostartFileDarwin(MapEnv{}), "");

  std::string plist = launchAgentPlist("/Applications/V & T.app/Contents/MacOS/vtl", "--minimized");
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key>\n\t<string>com.vantrel.vtl</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/Applications/V &amp; T.app/Contents/MacOS/vtl</string>\n"
            "\t\t<string>--minimized</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "</dict>\n</plist>\n");
  EXPECT_NE(launchAgentPlist("/a<b>\"c'", "x").find("<string>/a&lt;b&gt;&quot;c&apos;</string>"), std::string::npos);

  // The file work on a temporary home, with the macOS rule's path and content.
  TempDir tmp;
  std::string path = autostartFileDarwin(MapEnv{{{"HOME", tmp.path()}}});
  ASSERT_FALSE(setAutostartAt(path, false, ""));  // nothing there yet: fine
  ASSERT_FALSE(setAutostartAt(path, true, launchAgentPlist("/bin/vtl", "--minimized")));
  EXPECT_EQ(test::slurp(path), launchAgentPlist("/bin/vtl", "--minimized"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(tmp.file("Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(setAutostartAt(path, false, ""));
  EXPECT_FALSE(test::exists(path));
  EXPECT_TRUE(setAutostartAt("", true, "x").is(ErrNoHome));
}

TEST(PlatAutostartLinux, ExecQuoting) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"/usr/bin/vtl", "/usr/bin/vtl"},
      {"--minimized", "--minimized"},
      {"/opt/My Apps/vtl", "\"/opt/My Apps/vtl\""},
      {"/opt/a$b`c\"d\\e/vtl", "\"/opt/a\\$b\\`c\\\"d\\\\e/vtl\""},
      {"/opt/100%/vtl", "/opt/100%%/vtl"},
      {"/opt/it's;rm -rf ~/vtl", "\"/opt/it's;rm -rf ~/vtl\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.want) << c.arg;

  // Backslashes of the quoting are escaped again by the file format.
  EXPECT_EQ(desktopValueEscape("\"a\\$b\"\n"), "\"a\\\\$b\"\\n");
  std::string entry = autostartDesktopEntry("/opt/My Apps/v$tl", "--minimized");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/v\\\\$tl\" --minimized\n"), std::string::npos);
}

TEST(PlatAutostartLinux, WriteRemoveAndExistsOnTemporaryHome) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", tmp.path());
  env.unset("XDG_CONFIG_HOME");
#ifdef __APPLE__
  const std::string want = tmp.file("Library/LaunchAgents/com.vantrel.vtl.plist");
#else
  const std::string want = tmp.file(".config/autostart/vantrel.desktop");
  EXPECT_EQ(autostartFileLinux(MapEnv{{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}}), "/x/autostart/vantrel.desktop");
#endif
  EXPECT_EQ(autostartFile(), want);
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(SetAutostart(false, "/usr/bin/vtl", "--minimized"));
  ASSERT_FALSE(SetAutostart(true, "/usr/bin/vtl", "--minimized"));
  EXPECT_TRUE(AutostartEnabled());
#ifdef __APPLE__
  EXPECT_EQ(test::slurp(want), launchAgentPlist("/usr/bin/vtl", "--minimized"));
#else
  EXPECT_EQ(test::slurp(want), autostartDesktopEntry("/usr/bin/vtl", "--minimized"));
  EXPECT_NE(test::slurp(want).find("\nExec=/usr/bin/vtl --minimized\n"), std::string::npos);
#endif
  // Only existence counts, not what the file says.
  test::spit(want, "garbage");
  EXPECT_TRUE(AutostartEnabled());
  ASSERT_FALSE(SetAutostart(false, "/usr/bin/vtl", "--minimized"));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(test::exists(want));

  env.unset("HOME");
  EXPECT_EQ(autostartFile(), "");
  EXPECT_TRUE(SetAutostart(true, "/usr/bin/vtl", "--minimized").is(ErrNoHome));
  EXPECT_FALSE(AutostartEnabled());
}

// ---------------------------------------------------------------- other copy

TEST(PlatOtherCopy, Rules) {
  TempDir tmp;
  makeFile(tmp.file("self/vtl"), "self");
  makeFile(tmp.file("other/vtl"), "other");
  makeFile(tmp.file("other/uninstall"), "");
  makeFile(tmp.file("bare/vtl"), "bare");
  fs::create_directories(tmp.file("bare/uninstall"));  // a folder is no uninstaller
  fs::create_directories(tmp.file("folder/vtl"));
  fs::create_directories(tmp.file("linked"));
  ASSERT_EQ(::link(tmp.file("self/vtl").c_str(), tmp.file("linked/vtl").c_str()), 0);
  const std::string self = tmp.file("self/vtl");

  struct Case {
    const char* name;
    std::string env;
    bool found;
    std::string wantDir, wantUninstaller;
  };
  const Case cases[] = {
      {"unset", "", false, "", ""},
      {"spaces only", "  \t", false, "", ""},
      {"the running program's own folder", tmp.file("self"), false, "", ""},
      {"a hard link to the running program", tmp.file("linked"), false, "", ""},
      {"no vtl there", tmp.file("nowhere"), false, "", ""},
      {"vtl is a folder", tmp.file("folder"), false, "", ""},
      {"another copy with uninstaller", " " + tmp.file("other") + "\n", true, tmp.file("other"),
       tmp.file("other/uninstall")},
      {"another copy without uninstaller", tmp.file("bare"), true, tmp.file("bare"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findOtherCopyFrom(MapEnv{{{"VTL_OTHER_INSTALL", c.env}}}, self);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->Dir, c.wantDir);
    EXPECT_EQ(got->Exe, joinPath(c.wantDir, "vtl"));
    EXPECT_EQ(got->Uninstaller, c.wantUninstaller);
  }
}

TEST(PlatOtherCopy, RunningProgramIsNoOtherCopy) {
  std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  TempDir tmp;
  // A folder whose "vtl" is this very test program.
  fs::create_directories(tmp.file("here"));
  ASSERT_EQ(::symlink(exe.c_str(), tmp.file("here/vtl").c_str()), 0);
  // And one with a true copy of it, which is another program.
  fs::create_directories(tmp.file("copy"));
  fs::copy_file(exe, tmp.file("copy/vtl"));
  ScopedEnv env;
  env.set("VTL_OTHER_INSTALL", tmp.file("here"));
  EXPECT_FALSE(FindOtherCopy());
  env.set("VTL_OTHER_INSTALL", tmp.file("copy"));
  auto other = FindOtherCopy();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Exe, tmp.file("copy/vtl"));
}

// ---------------------------------------------------------------- processes

// Reads fields 4..6 (ppid, pgrp, session) of /proc/<pid>/stat as text.
struct ProcStat {
  char state = '?';
  long pgrp = 0, session = 0;
};
std::optional<ProcStat> procStat(const std::string& text) {
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  ProcStat s;
  long ppid;
  if (!(in >> s.state >> ppid >> s.pgrp >> s.session)) return std::nullopt;
  return s;
}

bool gone(pid_t pid) {
  auto st = procStat(test::slurp("/proc/" + std::to_string(pid) + "/stat"));
  return !st || st->state == 'Z';
}

TEST(PlatStartDetached, ChildGetsCleanSignalStateAndOwnSession) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc";
#endif
  TempDir tmp;
  std::string out = tmp.file("out");
  fs::create_directories(out);
  // The program blocks SIGINT/SIGTERM in all its threads and SIGPIPE may be
  // ignored: do the same on the starting thread.
  struct sigaction oldPipe{}, ign{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  base::Error err;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // cp reports on itself; a shell would clear its mask on its own.
    err = startDetached("/bin/cp", {"/proc/self/status", "/proc/self/stat", out});
  }).join();
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_FALSE(err) << err.message();
  auto stat = [&] { return test::slurp(out + "/stat"); };
  ASSERT_TRUE(eventually([&] { return !stat().empty() && stat().back() == '\n'; }));

  std::string blocked, ignored;
  for (const auto& l : lines(test::slurp(out + "/status"))) {
    if (l.rfind("SigBlk:\t", 0) == 0) blocked = l.substr(8);
    if (l.rfind("SigIgn:\t", 0) == 0) ignored = l.substr(8);
  }
  EXPECT_EQ(blocked, "0000000000000000");
  ASSERT_FALSE(ignored.empty());
  unsigned long long ignMask = std::stoull(ignored, nullptr, 16);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT}) EXPECT_EQ(ignMask & (1ULL << (sig - 1)), 0u) << sig;

  long pid = std::stol(stat());
  auto st = procStat(stat());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session, pid);  // a session leader: detached from ours
  EXPECT_NE(st->session, static_cast<long>(::getsid(0)));
}

TEST(PlatStartDetached, ArgumentsAreNeverReadByAShell) {
  TempDir tmp;
  std::string log = tmp.file("args");
  makeRecorder(tmp.file("rec"), log);
  const std::vector<std::string> args{"a b", "$(touch " + tmp.file("pwned") + ")", "; touch " + tmp.file("pwned"), ""};
  ASSERT_FALSE(startDetached(tmp.file("rec"), args));
  ASSERT_TRUE(eventually([&] { return test::exists(log); }));
  EXPECT_EQ(lines(test::slurp(log)), args);
  EXPECT_FALSE(test::exists(tmp.file("pwned")));
}

TEST(PlatStartDetached, MissingProgramIsAnError) {
  TempDir tmp;
  EXPECT_TRUE(startDetached(tmp.file("no-such-program"), {}));
  makeFile(tmp.file("not-executable"), "#!/bin/sh\n", 0644);
  EXPECT_TRUE(startDetached(tmp.file("not-executable"), {}));
  EXPECT_TRUE(startDetached("", {}));
}

TEST(PlatKillTree, KillsTheWholeGroup) {
  TempDir tmp;
  // The child starts a grandchild, and another one that has a child of its own.
  std::string pidFile = tmp.file("sleep.pid"), deepFile = tmp.file("deep.pid");
  auto note = [](const std::string& file) { return "echo $! > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'"; };
  SpawnOptions opts;
  opts.OwnGroup = true;
  auto p = startProcess("/bin/sh",
                        {"-c", "sleep 300 & " + note(pidFile) + "; /bin/sh -c \"sleep 300 & " + note(deepFile) +
                                   "; wait\" & wait"},
                        opts);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->ownGroup());
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  ASSERT_TRUE(eventually([&] { return test::exists(pidFile) && test::exists(deepFile); }));
  pid_t sleeper = static_cast<pid_t>(std::stol(test::slurp(pidFile)));
  pid_t deep = static_cast<pid_t>(std::stol(test::slurp(deepFile)));
  ASSERT_FALSE(gone(sleeper));
  ASSERT_FALSE(gone(deep));

  Process watcher = *p;  // a copy shares the process
  KillTree(watcher);
  auto code = p->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(watcher.exited());
  EXPECT_TRUE(eventually([&] { return gone(sleeper) && gone(deep); }));

  KillTree(*p);  // reaped: nothing to do
  EXPECT_EQ(*p->wait(), 128 + SIGKILL);
  KillTree(Process{});  // never started
  EXPECT_FALSE(Process{}.wait());
}

namespace {

// How a child is tied to the program that starts it.
struct TieCase {
  const char* name;
  bool guard;  // the pipe-watching guard (as on macOS) instead of the parent-death signal
};
void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

class PlatTie : public ::testing::TestWithParam<TieCase> {};

}  // namespace

// A program that dies (here a forked copy of the test that starts a child and
// ends at once, as a killed program would) takes its children with it: no
// tool keeps running, or writing, after it.
TEST_P(PlatTie, ChildEndsWithTheProgramThatStartedIt) {
  // Orphans come to this process, so it can see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreap {
    ~Unreap() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreap;
  int rep[2];
  ASSERT_EQ(::pipe(rep), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(rep[0]);
    SpawnOptions opts;
    opts.OwnGroup = true;
    opts.GuardByPipe = GetParam().guard;
    auto p = startProcess("/bin/sleep", {"300"}, opts);
    pid_t child = p ? p->pid() : -1;
    (void)!::write(rep[1], &child, sizeof child);
    ::_exit(0);  // gone without ending its child
  }
  ::close(rep[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(rep[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(rep[0]);
  ASSERT_GT(child, 0) << "the child did not start";
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  // Every process of the child's group ends; each comes here to be reaped.
  std::set<pid_t> ended;
  bool groupGone = eventually([&] {
    for (pid_t got; (got = ::waitpid(-1, &status, WNOHANG)) > 0;) ended.insert(got);
    return ::kill(-child, 0) != 0 && errno == ESRCH;
  });
  if (!groupGone) ::kill(-child, SIGKILL);
  EXPECT_TRUE(groupGone) << "the child outlived the program that started it";
  EXPECT_TRUE(ended.count(child));
}

// Tied children behave as any other: the exit code comes through, the group
// is theirs, a program that cannot run is an error.
TEST_P(PlatTie, ExitCodeGroupAndStartFailure) {
  SpawnOptions opts;
  opts.OwnGroup = true;
  opts.GuardByPipe = GetParam().guard;
  auto p = startProcess("/bin/sh", {"-c", "exit 7"}, opts);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->ownGroup());
  EXPECT_EQ(*p->wait(), 7);

  TempDir tmp;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  opts.Stdout = out[1];
  auto echo = startProcess("/bin/sh", {"-c", "printf '%s' \"$0\"", "ok"}, opts);
  ::close(out[1]);
  ASSERT_TRUE(echo);
  char buf[16] = {};
  EXPECT_EQ(::read(out[0], buf, sizeof buf), 2);
  ::close(out[0]);
  EXPECT_STREQ(buf, "ok");
  EXPECT_EQ(*echo->wait(), 0);

  // Executable, but no program the system can run: the exec fails in the child.
  makeFile(tmp.file("not-a-program"), std::string("\x7f" "ELF", 4) + "garbage", 0755);
  opts.Stdout = -1;
  auto bad = startProcess(tmp.file("not-a-program"), {}, opts);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not-a-program"), std::string::npos) << bad.error().message();
}

INSTANTIATE_TEST_SUITE_P(Ways, PlatTie,
                         ::testing::Values(TieCase{"ParentDeathSignal", false}, TieCase{"GuardWatchingAPipe", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlatKillTree, ChildWithoutGroupIsKilledAlone) {
  auto p = startProcess("/bin/sh", {"-c", "sleep 300"}, SpawnOptions{});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ownGroup());
  EXPECT_EQ(::getpgid(p->pid()), ::getpgid(0));
  KillTree(*p);
  EXPECT_EQ(*p->wait(), 128 + SIGKILL);
}

TEST(PlatKillTree, KillFromCancelCallbackEndsTheWait) {
  SpawnOptions opts;
  opts.OwnGroup = true;
  auto p = startProcess("/bin/sh", {"-c", "sleep 300; sleep 300"}, opts);
  ASSERT_TRUE(p);
  auto ctx = base::Context::withCancel(base::Context::background());
  auto hook = ctx->onCancel([proc = *p] { KillTree(proc); });
  std::thread canceller([ctx] { ctx->cancel(); });
  EXPECT_EQ(*p->wait(), 128 + SIGKILL);
  canceller.join();
}

TEST(PlatRunCapture, OutputStatusAndCancellation) {
  auto bg = base::Context::background();
  auto out = runCapture(bg, "/bin/sh", {"-c", "printf 'one\\ntwo'; printf err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "one\ntwo");
  EXPECT_EQ(*runCapture(bg, "/bin/sh", {"-c", "printf 0123456789"}, 4), "0123");

  auto failed = runCapture(bg, "/bin/sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("status 3"), std::string::npos);

  auto ctx = base::Context::withCancel(bg);
  std::thread canceller([ctx] { ctx->cancel(); });
  auto cancelled = runCapture(ctx, "/bin/sh", {"-c", "sleep 300"});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(base::ErrCancelled));

  auto timed = runCapture(base::Context::withTimeout(bg, std::chrono::milliseconds(30)), "/bin/sh",
                          {"-c", "sleep 300"});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(base::ErrDeadline));
}

TEST(PlatFindOnPath, Rules) {
  TempDir tmp;
  makeFile(tmp.file("a/tool"), "", 0644);  // not executable
  makeFile(tmp.file("b/tool"));
  makeFile(tmp.file("c/tool"));
  fs::create_directories(tmp.file("d/tool"));
  std::string pathVar = tmp.file("a") + ":" + tmp.file("d") + ":" + tmp.file("b") + ":" + tmp.file("c");
  EXPECT_EQ(findOnPath("tool", pathVar), tmp.file("b/tool"));
  EXPECT_EQ(findOnPath("other", pathVar), "");
  EXPECT_EQ(findOnPath(tmp.file("c/tool"), ""), tmp.file("c/tool"));
  EXPECT_EQ(findOnPath(tmp.file("a/tool"), pathVar), "");
  EXPECT_EQ(findOnPath("", pathVar), "");
}

// ---------------------------------------------------------------- shutdown

TEST(PlatShutdownTimer, AbortBeforeTheTimeNeverRuns) {
  std::atomic<int> runs{0};
  {
    ShutdownTimer t([&] {
      ++runs;
      return base::Error{};
    });
    t.abort();  // nothing scheduled: fine
    ASSERT_FALSE(t.schedule(std::chrono::hours(1)));
    EXPECT_TRUE(t.pending());
    t.abort();
    EXPECT_FALSE(t.pending());
    t.schedule(std::chrono::hours(1));
  }  // destroyed while pending: cancelled, not run
  EXPECT_EQ(runs.load(), 0);
}

TEST(PlatShutdownTimer, RunsOnceWhenTheTimeComes) {
  std::atomic<int> runs{0};
  ShutdownTimer t([&] {
    ++runs;
    return base::Error{};
  });
  t.schedule(std::chrono::hours(1));
  t.schedule(std::chrono::milliseconds(0));  // replaces the pending one
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_FALSE(t.pending());
  t.abort();  // its time has passed: nothing to cancel
  EXPECT_EQ(runs.load(), 1);
}

TEST(PlatShutdown, AbortedShutdownNeverRunsTheCommand) {
  TempDir tmp;
  ScopedEnv env;
  // Even the command the timer would start is a harmless stand-in.
  std::string program = shutdownCommand().front();
  std::string name = program.substr(program.find_last_of('/') + 1);
  makeFile(tmp.file("bin/" + name), "#!/bin/sh\n: > '" + tmp.file("ran") + "'\n");
  env.set("PATH", tmp.file("bin"));
  std::atomic<int> runs{0};
  shutdownTimer().setRunner([&] {
    ++runs;
    return base::Error{};
  });
  EXPECT_FALSE(AbortShutdown());  // none scheduled
#ifdef __APPLE__
  EXPECT_FALSE(Shutdown(3600));
#else
  ASSERT_FALSE(Shutdown(3600));
  EXPECT_TRUE(shutdownTimer().pending());
#endif
  EXPECT_FALSE(AbortShutdown());
  EXPECT_FALSE(shutdownTimer().pending());
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(test::exists(tmp.file("ran")));

  env.set("PATH", tmp.file("empty"));
#ifndef __APPLE__
  EXPECT_TRUE(Shutdown(60));  // no shutdown command on this system
  EXPECT_FALSE(shutdownTimer().pending());
#endif
  shutdownTimer().setRunner([] { return base::Error::make("disabled in tests"); });
}

TEST(PlatShutdown, Commands) {
  EXPECT_EQ(shutdownCommandDarwin(),
            (std::vector<std::string>{"/usr/bin/osascript", "-e", "tell application \"System Events\" to shut down"}));
  EXPECT_EQ(shutdownCommandLinux(), (std::vector<std::string>{"systemctl", "poweroff"}));
}

// ---------------------------------------------------------------- notify, pages, opener

TEST(PlatOpenBrowserPage, ChromiumStartsBareOthersGetThePage) {
  struct Case {
    std::string id, page;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"chrome", "chrome://extensions", {}},
      {"firefox", "about:debugging#/runtime/this-firefox", {"about:debugging#/runtime/this-firefox"}},
      {"firefox", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.page);
    TempDir tmp;
    std::string log = tmp.file("args");
    makeRecorder(tmp.file("browser"), log);
    ASSERT_FALSE(OpenBrowserPage(c.page, *makeBrowser(c.id, tmp.file("browser"))));
    ASSERT_TRUE(eventually([&] { return test::exists(log); }));
    EXPECT_EQ(lines(test::slurp(log)), c.want);
  }
  EXPECT_TRUE(OpenBrowserPage("", *makeBrowser("chrome", "/no/such/browser")));
}

TEST(PlatOpener, TargetsNeverReadAsOptions) {
#ifdef __APPLE__
  const std::string opener = "/usr/bin/open";
#else
  const std::string opener = "xdg-open";
#endif
  EXPECT_EQ(openerCommand("http://127.0.0.1:28640/"), (std::vector<std::string>{opener, "http://127.0.0.1:28640/"}));
  EXPECT_EQ(openerCommand("/home/u/Downloads/a b.zip"), (std::vector<std::string>{opener, "/home/u/Downloads/a b.zip"}));
  EXPECT_EQ(openerCommand("--help"), (std::vector<std::string>{opener, "./--help"}));
}

TEST(PlatSystemProxy, AlwaysTheEmptyRecord) {
  ScopedEnv env;
  env.set("https_proxy", "http://127.0.0.1:3128");
  ProxyInfo p = SystemProxy();
  EXPECT_FALSE(p.Enabled);
  EXPECT_TRUE(p.HTTP.empty() && p.HTTPS.empty() && p.SOCKS.empty() && p.Bypass.empty());
}

}  // namespace
}  // namespace vtl::plat
