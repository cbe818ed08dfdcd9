// Folder rules, language, file probes and free space of the platform layer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/plat/other.hpp"
#include "internal/plat/plat.hpp"
#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"
#include "internal/plat/plat_unix.hpp"
#include "support/plat_env.hpp"
#include "support/tempdir.hpp"

namespace vtl::plat {
namespace {

using test::MapEnv;
using test::ScopedEnv;
using test::TempDir;

// Replaces "{T}" in a pattern with the temporary folder.
std::string expand(std::string s, const std::string& tmp) {
  // Each search starts again from the front, so tmp must not contain "{T}" itself or the loop
  // would not end.
  for (size_t pos; (pos = s.find("{T}")) != std::string::npos;) s.replace(pos, 3, tmp);
  return s;
}

// The order under test is the trimmed variable, then a folder named data beside the executable,
// then the fallback. The variable's value is taken without checking that it exists.
TEST(PlatDataDir, Rules) {
  enum Beside { kNothing, kFile, kFolder };
  struct Case {
    const char* name;
    std::optional<std::string> env;  // VTL_DATA_DIR
    Beside beside;
    // When false, an empty executable path is passed, which leaves no place to look for the
    // portable folder.
    bool exeKnown;
    std::string want;  // "{T}" = temporary folder; "DEFAULT" = fallback
  };
  const Case cases[] = {
      {"unset, nothing beside", std::nullopt, kNothing, true, "DEFAULT"},
      {"spaces only counts as unset", "  \t ", kNothing, true, "DEFAULT"},
      {"spaces only, portable folder", "   ", kFolder, true, "{T}/bin/data"},
      {"relative stays relative", "rel/dir", kFolder, true, "rel/dir"},
      {"trimmed, unchecked", "  /no/such/dir \n", kFolder, true, "/no/such/dir"},
      {"a file named data is ignored", std::nullopt, kFile, true, "DEFAULT"},
      {"a folder named data is used", std::nullopt, kFolder, true, "{T}/bin/data"},
      {"unknown executable skips the portable step", std::nullopt, kFolder, false, "DEFAULT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directories(tmp.file("bin"));
    test::spit(tmp.file("bin/vtl"), "");
    if (c.beside == kFile) test::spit(tmp.file("bin/data"), "");
    if (c.beside == kFolder) std::filesystem::create_directories(tmp.file("bin/data"));
    MapEnv env;
    if (c.env) env.vars["VTL_DATA_DIR"] = *c.env;
    // The fallback returns a marker, so a result of "DEFAULT" shows that the last step was
    // reached, not that some path happened to match.
    std::string got = dataDirFrom(env, c.exeKnown ? tmp.file("bin/vtl") : "", [] { return std::string("DEFAULT"); });
    EXPECT_EQ(got, expand(c.want, tmp.path()));
  }
}

// The second value must show up at once, so the first result can't be cached.
TEST(PlatDataDir, ProcessEnvironmentIsReadOnEveryCall) {
  ScopedEnv env;
  env.set("VTL_DATA_DIR", " some/where ");
  EXPECT_EQ(DataDir(), "some/where");
  env.set("VTL_DATA_DIR", "/else");
  EXPECT_EQ(DataDir(), "/else");
}

TEST(PlatDefaultDataDir, LinuxAndMacRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string linux, mac;
  };
  // A trailing slash on HOME must not be doubled: "/h/" gives "/h/.config/Vantrel". The Mac rule
  // ignores XDG_CONFIG_HOME, and with no usable base both rules end at the bare relative name
  // "Vantrel".
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/cfg"}},
       "/x/cfg/Vantrel", "/h/Library/Application Support/Vantrel"},
      {"relative XDG_CONFIG_HOME is ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}},
       "/h/.config/Vantrel", "/h/Library/Application Support/Vantrel"},
      {"home only", {{"HOME", "/h/"}}, "/h/.config/Vantrel", "/h/Library/Application Support/Vantrel"},
      {"XDG without home", {{"XDG_CONFIG_HOME", "/x"}}, "/x/Vantrel", "Vantrel"},
      {"nothing known", {}, "Vantrel", "Vantrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env{c.env};
    EXPECT_EQ(defaultDataDirLinux(env), c.linux);
    EXPECT_EQ(defaultDataDirDarwin(env), c.mac);
  }
}

TEST(PlatDefaultDataDir, PublicEntryUsesThisPlatform) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  env.unset("XDG_CONFIG_HOME");
#ifdef __APPLE__
  EXPECT_EQ(DefaultDataDir(), "/home/someone/Library/Application Support/Vantrel");
#else
  EXPECT_EQ(DefaultDataDir(), "/home/someone/.config/Vantrel");
#endif
}

TEST(PlatDownloadsDir, LinuxUserDirs) {
  enum Where { kNone, kHomeConfig, kXdgConfig };
  struct Case {
    const char* name;
    bool home;
    // False still sets the variable, to the relative "xdg", so those rows also check that a
    // relative value counts as unset.
    bool xdgAbsolute;  // XDG_CONFIG_HOME={T}/xdg, else set relative
    Where where;
    std::string content;
    std::string want;  // "{T}" = temporary folder, home is {T}/home
  };
  // Only a quoted value that is absolute or starts with "$HOME/" counts. In the row with three
  // lines, "/first" is replaced by "/second", and "bad" is skipped without undoing it. For
  // "$HOME/" nothing is left after the prefix, so the result is the home folder without a trailing
  // slash.
  const Case cases[] = {
      {"no file", true, false, kNone, "", "{T}/home/Downloads"},
      {"$HOME expanded", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=\"$HOME/Tải về\"\n", "{T}/home/Tải về"},
      {"absolute path", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
      {"relative value ignored", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=\"dl\"\n", "{T}/home/Downloads"},
      {"bare $HOME ignored", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "{T}/home/Downloads"},
      {"$HOME/ alone is home", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "{T}/home"},
      {"unquoted ignored", true, false, kHomeConfig, "XDG_DOWNLOAD_DIR=/srv/dl\n", "{T}/home/Downloads"},
      {"escapes and blanks", true, false, kHomeConfig, "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"DL\\\"\"\n",
       "{T}/home/My \"DL\""},
      {"comments and other keys", true, false, kHomeConfig,
       "# XDG_DOWNLOAD_DIR=\"/commented\"\nXDG_DESKTOP_DIR=\"/desk\"\nXDG_DOWNLOAD_DIRS=\"/x\"\n",
       "{T}/home/Downloads"},
      {"last valid line wins", true, false, kHomeConfig,
       "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\nXDG_DOWNLOAD_DIR=\"bad\"\n", "/second"},
      {"XDG_CONFIG_HOME file is used", true, true, kXdgConfig, "XDG_DOWNLOAD_DIR=\"/from/xdg\"", "/from/xdg"},
      {"XDG_CONFIG_HOME hides ~/.config", true, true, kHomeConfig, "XDG_DOWNLOAD_DIR=\"/from/home\"",
       "{T}/home/Downloads"},
      {"relative XDG_CONFIG_HOME falls back to ~/.config", true, false, kHomeConfig,
       "XDG_DOWNLOAD_DIR=\"/from/home\"", "/from/home"},
      {"no home, nothing", false, false, kNone, "", "."},
      {"no home, absolute value", false, true, kXdgConfig, "XDG_DOWNLOAD_DIR=\"/abs\"", "/abs"},
      {"no home, $HOME value", false, true, kXdgConfig, "XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Both folders exist in every row, so rows differ only in the variables and in where the file
    // is written.
    std::filesystem::create_directories(tmp.file("home/.config"));
    std::filesystem::create_directories(tmp.file("xdg"));
    MapEnv env;
    if (c.home) env.vars["HOME"] = tmp.file("home");
    env.vars["XDG_CONFIG_HOME"] = c.xdgAbsolute ? tmp.file("xdg") : "xdg";
    if (c.where == kHomeConfig) test::spit(tmp.file("home/.config/user-dirs.dirs"), c.content);
    if (c.where == kXdgConfig) test::spit(tmp.file("xdg/user-dirs.dirs"), c.content);
    EXPECT_EQ(downloadsDirLinux(env), expand(c.want, tmp.path()));
  }
}

TEST(PlatDownloadsDir, MacRules) {
  EXPECT_EQ(downloadsDirDarwin(MapEnv{{{"HOME", "/Users/an"}}}), "/Users/an/Downloads");
  EXPECT_EQ(downloadsDirDarwin(MapEnv{}), ".");
}

TEST(PlatDownloadsDir, PublicEntryUsesProcessEnvironment) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", tmp.path());
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(DownloadsDir(), tmp.path() + "/Downloads");
  env.unset("HOME");
  EXPECT_EQ(DownloadsDir(), ".");
}

TEST(PlatSecretKeyPath, OutsideTheDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string linux, mac;
  };
  // A relative XDG_DATA_HOME is ignored, and the Mac path doesn't use the variable at all. With no
  // HOME and no XDG_DATA_HOME the path is empty, which means there is no place for a key.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share/Vantrel/secret.key",
       "/h/Library/Application Support/com.vantrel.vtl/secret.key"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "/d/Vantrel/secret.key",
       "/h/Library/Application Support/com.vantrel.vtl/secret.key"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, "/h/.local/share/Vantrel/secret.key",
       "/h/Library/Application Support/com.vantrel.vtl/secret.key"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    MapEnv env{c.env};
    EXPECT_EQ(secretKeyPathLinux(env), c.linux);
    EXPECT_EQ(secretKeyPathDarwin(env), c.mac);
    if (!c.linux.empty()) {
      // The key's path must not begin with the data folder's path. The slash makes this a test of
      // being inside the folder, not of sharing the start of a name.
      EXPECT_NE(c.linux.rfind(defaultDataDirLinux(env) + "/", 0), 0u);
    }
    if (!c.mac.empty()) {
      EXPECT_NE(c.mac.rfind(defaultDataDirDarwin(env) + "/", 0), 0u);
    }
  }
}

TEST(PlatLanguage, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  // LC_ALL outranks LANG, but an empty LC_ALL is passed over. LANGUAGE also outranks LANG, and in
  // "vi:en" the first entry decides. A set but unsupported language ends the search: fr_FR gives
  // "en" although LANG says vi_VN.
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "vi_VN.UTF-8"}}, "vi"},
      {{{"LANG", "vi_VN.UTF-8"}, {"LC_ALL", "C"}}, "en"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "VI_VN"}}, "vi"},
      {{{"LANGUAGE", "vi:en"}, {"LANG", "en_US.UTF-8"}}, "vi"},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "vi_VN"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "C"}}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemLanguageFrom(MapEnv{c.env}), c.want);

  ScopedEnv env;
  // These outrank LANG, so any of them left over from the real session could hide the value set
  // next.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) env.unset(v);
  env.set("LANG", "vi_VN.UTF-8");
  EXPECT_EQ(SystemLanguage(), "vi");
  env.set("LC_ALL", "C");
  EXPECT_EQ(SystemLanguage(), "en");
}

TEST(PlatDataDir, FolderOthersMayWriteToIsMadePrivateOrRefused) {
  TempDir tmp;
  // The mask 07777 keeps the sticky bit, which the shared folder check below relies on. A path
  // that can't be read gives 0.
  auto modeOf = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // Write permission for group or others is what triggers the change to 0700. Other modes stay
  // exactly as they were, so 0500 isn't widened to 0700.
  struct Case {
    mode_t before, after;
  } cases[] = {{0777, 0700}, {0770, 0700}, {0702, 0700}, {0755, 0755}, {0700, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    // The name holds the mode in decimal, so 0777 makes "d511". It only has to differ from row to
    // row.
    std::string d = tmp.file("d" + std::to_string(c.before));
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // The mode passed to mkdir is cut down by the umask, so the wanted bits are set separately.
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    // The result is true when it holds an error, so false here means the folder was accepted.
    EXPECT_FALSE(SecureDataDir(d)) << std::oct << c.before;
    EXPECT_EQ(modeOf(d), static_cast<unsigned>(c.after)) << std::oct << c.before;
  }
  EXPECT_TRUE(SecureDataDir(tmp.file("missing")));
  // A shared folder (sticky, like /tmp) is refused, not taken from the others.
  std::string shared = tmp.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto sharedErr = SecureDataDir(shared);
  ASSERT_TRUE(sharedErr);
  EXPECT_EQ(sharedErr.message(), "it is a folder shared with others");
  // A refusal must leave the mode untouched, sticky bit included.
  EXPECT_EQ(modeOf(shared), 01777u);

  // Another user's folder: only root can make one here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  std::string theirs = tmp.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  // Root may give the folder away and can still change its mode afterwards, so the refusal below
  // has to come from the ownership check and not from a failed chmod.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(SecureDataDir(theirs)) << "not writable by others: left alone";
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  auto err = SecureDataDir(theirs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "it belongs to another user and others may write to it");
  // Still open to others: the folder was reported, not tightened on its owner's behalf.
  EXPECT_EQ(modeOf(theirs), 0777u);
}

TEST(PlatFiles, FileExists) {
  TempDir tmp;
  test::spit(tmp.file("f"), "x");
  std::filesystem::create_directories(tmp.file("d"));
  std::filesystem::create_symlink(tmp.file("f"), tmp.file("link"));
  // A link can be made to a target that doesn't exist. Links are followed, so this one counts as
  // missing while the link to a real file counts as present.
  std::filesystem::create_symlink(tmp.file("gone"), tmp.file("dangling"));
  EXPECT_FALSE(fileExists(""));
  EXPECT_TRUE(fileExists(tmp.file("f")));
  EXPECT_TRUE(fileExists(tmp.file("link")));
  EXPECT_FALSE(fileExists(tmp.file("d")));
  EXPECT_FALSE(fileExists(tmp.file("missing")));
  EXPECT_FALSE(fileExists(tmp.file("dangling")));
}

// Exactly one slash is kept at the join. An empty first part adds none, since "/vtl.lock" would
// point at the root folder. The parent of "/vtl" stays "/", and a bare name has "." as its parent.
TEST(PlatFiles, PathHelpers) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "vtl.lock"), "vtl.lock");
  EXPECT_EQ(parentDir("/usr/bin/vtl"), "/usr/bin");
  EXPECT_EQ(parentDir("/vtl"), "/");
  EXPECT_EQ(parentDir("vtl"), ".");
}

TEST(PlatExecutable, ResolveReportedPath) {
  struct Case {
    std::string reported, start, want;
  };
  // A relative report is joined to the start folder, with a leading "./" dropped. When the start
  // folder is unknown the answer is empty, not a relative path that would change meaning with the
  // working folder.
  const Case cases[] = {
      {"/Applications/Vantrel.app/Contents/MacOS/vtl", "/w", "/Applications/Vantrel.app/Contents/MacOS/vtl"},
      {"./vtl", "/w", "/w/vtl"},
      {"bin/vtl", "/w/", "/w/bin/vtl"},
      {"vtl", "", ""},
      {"", "/w", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveExecutablePath(c.reported, c.start), c.want) << c.reported;
}

TEST(PlatExecutable, IsThisProgram) {
  std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  struct stat mine{}, reported{};
  ASSERT_EQ(::stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(::stat(exe.c_str(), &reported), 0);
  // The path may be spelled differently from the link's target, so the files are compared by
  // identity. Inode numbers are unique only within one device, which is why both fields are
  // checked.
  EXPECT_EQ(mine.st_ino, reported.st_ino);
  EXPECT_EQ(mine.st_dev, reported.st_dev);
}

TEST(PlatFreeSpace, ExistingAndMissingPaths) {
  TempDir tmp;
  auto ok = FreeSpace(tmp.path());
  ASSERT_TRUE(ok) << ok.error().message();
  // Must agree with the standard library's figure, give or take other writers.
  std::uint64_t std = std::filesystem::space(tmp.path()).available;
  // The values are unsigned, so the smaller is taken from the larger. The other way round would
  // wrap to a huge number.
  std::uint64_t diff = *ok > std ? *ok - std : std - *ok;
  // Allows 256 << 20 = 268435456 bytes, or 256 MiB, of change between the two readings.
  EXPECT_LE(diff, std::uint64_t{256} << 20);
  auto missing = FreeSpace(tmp.file("no/such/path"));
  ASSERT_FALSE(missing);
  // A missing path is an error that carries the system's code. It is not answered with the space
  // of the nearest existing parent.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

}  // namespace
}  // namespace vtl::plat
