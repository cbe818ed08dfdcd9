// Where an outside tool is found: the setting, the data folder's tools, the
// tools beside the program, the PATH, in that order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <tuple>

#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/tools_install.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"
#include "support/zip_fixture.hpp"

using namespace vtl::test;

namespace {

std::string tool(const std::string& path) {
  spit(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(ToolPath, FirstHitWinsInItsOrder) {
  TempDir d;
  for (const char* sub : {"/set", "/data", "/data/tools", "/app", "/app/tools", "/bin1", "/bin2"})
    ::mkdir((d.path() + sub).c_str(), 0755);
  std::string setting = tool(d.file("set/my-ffmpeg"));
  std::string inData = tool(d.file("data/tools/ffmpeg"));
  std::string besideApp = tool(d.file("app/tools/ffmpeg"));
  std::string onPath = tool(d.file("bin2/ffmpeg"));
  std::string pathVar = d.file("bin1") + ":" + d.file("bin2");

  toolRoots all{setting, d.file("data"), d.file("app/vtl"), pathVar};
  EXPECT_EQ(toolPathFrom("ffmpeg", all), setting);
  toolRoots r = all;
  r.setting = "  " + d.file("set") + " ";  // a folder is no tool
  EXPECT_EQ(toolPathFrom("ffmpeg", r), inData);
  r.setting = d.file("set/missing");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), inData);
  r.dataDir = d.file("nowhere");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), besideApp);
  r.exePath = "";
  EXPECT_EQ(toolPathFrom("ffmpeg", r), onPath);
  r.pathVar = d.file("bin1");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), "");
  EXPECT_EQ(toolPathFrom("deno", {"", d.file("data"), d.file("app/vtl"), pathVar}), "");
}

// ---- release sources

// A program the settings name runs only when nobody else can change it.
TEST(ToolPath, ANamedProgramMustBeOneNobodyElseCanChange) {
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  std::string good = tool(d.file("good"));
  std::string open = tool(d.file("open"));
  ::chmod(open.c_str(), 0777);
  std::string groupWritable = tool(d.file("group"));
  ::chmod(groupWritable.c_str(), 0775);
  std::string plain = d.file("plain");
  spit(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  ::mkdir(d.file("shared").c_str(), 0777);
  ::chmod(d.file("shared").c_str(), 0777);
  std::string inShared = tool(d.file("shared/tool"));
  ::mkdir(d.file("sticky").c_str(), 0777);
  ::chmod(d.file("sticky").c_str(), 01777);
  std::string inSticky = tool(d.file("sticky/tool"));
  // Another user's script, when this test may give one away (as root).
  std::string theirs = tool(d.file("theirs"));
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  ::symlink(open.c_str(), d.file("link-to-open").c_str());
  ::symlink(theirs.c_str(), d.file("link-to-theirs").c_str());
  ::symlink(good.c_str(), d.file("shared/link-to-good").c_str());
  ::symlink(good.c_str(), d.file("link-to-good").c_str());

  struct {
    std::string path;
    bool ok;
    std::string runs;  // what toolPath gives when ok
  } cases[] = {
      {good, true, good},
      {d.file("link-to-good"), true, good},
      // A link in a folder anyone may change is resolved first; what runs
      // is the good file itself.
      {d.file("shared/link-to-good"), true, good},
      {inSticky, true, inSticky},
      {open, false, ""},
      {groupWritable, false, ""},
      {d.file("link-to-open"), false, ""},
      {plain, false, ""},
      {inShared, false, ""},
      {d.file("missing"), false, ""},
      {d.path(), false, ""},
      {"relative/tool", false, ""},
      {theirs, !root, theirs},
      {d.file("link-to-theirs"), !root, theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = vtl::plat::TrustedProgram(c.path);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << (got ? *got : got.error().message());
    toolRoots r{c.path, "", "", ""};
    EXPECT_EQ(toolPathFrom("yt-dlp", r), c.ok ? c.runs : std::string()) << "a refused setting is passed over";
  }
}

TEST(ToolSpec, ReleaseNamesPerPlatform) {
  struct row {
    const char *name, *os, *arch, *asset, *sums, *member;
    int mb;
  };
  const row rows[] = {
      {"yt-dlp", "linux", "amd64", "yt-dlp_linux", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "linux", "arm64", "yt-dlp_linux_aarch64", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "darwin", "amd64", "yt-dlp_macos", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "darwin", "arm64", "yt-dlp_macos", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "windows", "386", "yt-dlp_x86.exe", "SHA2-256SUMS", "", 24},
      {"yt-dlp", "windows", "amd64", "yt-dlp.exe", "SHA2-256SUMS", "", 24},
      {"ffmpeg", "windows", "amd64", "ffmpeg-master-latest-win64-gpl.zip", "checksums.sha256", "ffmpeg.exe", 190},
      {"ffmpeg", "windows", "arm64", "ffmpeg-master-latest-winarm64-gpl.zip", "checksums.sha256", "ffmpeg.exe", 190},
      {"deno", "darwin", "amd64", "deno-x86_64-apple-darwin.zip", "deno-x86_64-apple-darwin.zip.sha256sum", "deno", 50},
      {"deno", "darwin", "arm64", "deno-aarch64-apple-darwin.zip", "deno-aarch64-apple-darwin.zip.sha256sum", "deno", 50},
      {"deno", "windows", "amd64", "deno-x86_64-pc-windows-msvc.zip", "deno-x86_64-pc-windows-msvc.zip.sha256sum",
       "deno.exe", 50},
      {"deno", "linux", "amd64", "deno-x86_64-unknown-linux-gnu.zip", "deno-x86_64-unknown-linux-gnu.zip.sha256sum",
       "deno", 50},
      {"deno", "linux", "arm64", "deno-aarch64-unknown-linux-gnu.zip",
       "deno-aarch64-unknown-linux-gnu.zip.sha256sum", "deno", 50},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.os + "/" + r.arch);
    auto s = officialToolSpec(r.name, r.os, r.arch);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->asset, r.asset);
    EXPECT_EQ(s->sums, r.sums);
    EXPECT_EQ(s->zipFile, r.member);
    EXPECT_EQ(s->mb, r.mb);
    EXPECT_EQ(s->base.rfind("https://", 0), 0u);
    EXPECT_EQ(s->base.back(), '/');
    auto m = toolSpecFor(r.name, r.os, r.arch, "http://127.0.0.1:9/mirror");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->base, std::string("http://127.0.0.1:9/mirror/") + r.name + "/");
    EXPECT_EQ(m->asset, r.asset);
  }
  // No source: ffmpeg outside Windows, unknown systems and processors.
  for (auto [name, os, arch] : {std::tuple{"ffmpeg", "darwin", "amd64"}, {"ffmpeg", "linux", "amd64"},
                                {"yt-dlp", "freebsd", "amd64"}, {"deno", "linux", "386"}, {"ytdl", "linux", "amd64"}})
    EXPECT_FALSE(toolSpecFor(name, os, arch, "http://m")) << name << " " << os << "/" << arch;
  EXPECT_EQ(toolApproxMB("ffmpeg"), 190);
}

TEST(ToolSpec, MirrorAndPlatformFromTheEnvironment) {
  auto envOf = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  std::pair<std::string, std::string> own{vtl::plat::hostOS(), vtl::plat::hostArch()};
  EXPECT_EQ(toolMirrorFrom(envOf({{"VTL_TOOLS_MIRROR", "  http://127.0.0.1:8/m// "}})), "http://127.0.0.1:8/m");
  // The platform is taken only together with a mirror.
  EXPECT_EQ(toolPlatformFrom(envOf({{"VTL_TOOLS_PLATFORM", "darwin/amd64"}})), own);
  EXPECT_EQ(toolPlatformFrom(envOf({{"VTL_TOOLS_MIRROR", "http://m"}, {"VTL_TOOLS_PLATFORM", "windows/amd64"}})),
            (std::pair<std::string, std::string>{"windows", "amd64"}));
  for (const char* bad : {"windows", "/amd64", "windows/", ""})
    EXPECT_EQ(toolPlatformFrom(envOf({{"VTL_TOOLS_MIRROR", "http://m"}, {"VTL_TOOLS_PLATFORM", bad}})), own) << bad;
}

TEST(ToolChecksums, SumForReadsTheListForms) {
  std::string a(64, 'a'), b(64, 'b'), B(64, 'B');
  struct row {
    std::string list, file, want;
  };
  const row rows[] = {
      {b + "  yt-dlp_linux\n" + a + " *yt-dlp_macos\n", "yt-dlp_macos", a},
      {a + "  dist/yt-dlp_macos\n", "yt-dlp_macos", a},
      {B + "  (dist\\win\\yt-dlp.exe)\n", "yt-dlp.exe", b},
      {b + "  yt-dlp_linux\n" + a + "  yt-dlp_macos\n", "yt-dlp.exe", ""},  // two digests, none named
      {"  " + B + "\n", "deno-x86_64-unknown-linux-gnu.zip", b},            // a list of one digest
      {"Algorithm : SHA256\r\nHash      : " + B + "\r\nPath      : C:\\a\\deno.zip\r\n", "deno.zip", b},
      {std::string("\0", 1) + a + std::string("\0", 1) + "  x.zip\n", "x.zip", a},
      {"no digest here\n", "x.zip", ""},
      {a.substr(1) + "  x.zip\n", "x.zip", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(sumFor(r.list, r.file), r.want) << r.list;
}

TEST(ToolUnzip, OneMemberByItsLastNameInAnyCase) {
  TempDir d;
  std::string zip = d.file("deno.zip");
  makeZip(zip, {{"bin/", ""}, {"bin/README", "text"}, {"bin/Deno", "#!/bin/sh\necho deno 1.0\n"}});
  ASSERT_FALSE(unzipOne(zip, "deno", d.file("out")));
  EXPECT_EQ(slurp(d.file("out")), "#!/bin/sh\necho deno 1.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(d.file("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto missing = unzipOne(zip, "ffmpeg.exe", d.file("out2"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "ffmpeg.exe is not in the archive");

  // Cut in half: the archive is refused.
  std::string whole = slurp(zip);
  spit(d.file("cut.zip"), whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(unzipOne(d.file("cut.zip"), "deno", d.file("out3")));
  // A damaged member body (same length) fails its CRC check.
  std::string damaged = makeZip(d.file("stored.zip"), {{"deno", "#!/bin/sh\necho deno 1.0\n"}}, true);
  auto at = damaged.find("echo deno");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'X';
  spit(d.file("bad.zip"), damaged);
  EXPECT_TRUE(unzipOne(d.file("bad.zip"), "deno", d.file("out4")));
}

// A converter a crashed run left behind is found by its record and its group
// ended; a record whose process has gone (its id now names another process,
// started at another moment) ends nothing. The record goes either way.
TEST(ToolLeftover, EndsOnlyTheProcessItsRecordNames) {
  TempDir d;
  vtl::plat::SpawnOptions opts;
  opts.NewSession = true;  // not tied to this test: as if left by an earlier program
  auto p = vtl::plat::startProcess("/bin/sleep", {"300"}, opts);
  ASSERT_TRUE(p) << p.error().message();
  std::string id = vtl::plat::processIdentity(p->pid());
  ASSERT_FALSE(id.empty());

  std::string record = d.file("ffmpeg.pid");
  spit(record, std::to_string(p->pid()) + " 1\n");  // the same id, another start
  endLeftover(record);
  EXPECT_FALSE(p->exited());
  EXPECT_EQ(::kill(p->pid(), 0), 0) << "a process the record does not name was ended";
  EXPECT_FALSE(exists(record));

  spit(record, id + "\n");
  endLeftover(record);
  EXPECT_EQ(*p->wait(), 128 + SIGKILL);
  EXPECT_FALSE(exists(record));
  endLeftover(record);  // none: nothing happens
}
