// Installing helper tools from a local mirror shaped like the release
// folders: checksum lists beside the files, a plain executable and a zip.
// Wrong digests, cut archives and interrupted downloads leave no tool (and
// nothing executable) behind; a second request while one runs starts none.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/manager/manager.hpp"
#include "internal/model/checksum.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/tools_install.hpp"
#include "support/api_env.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/zip_fixture.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

// These are the asset names for linux/amd64, the platform Mirror sets, and the installer must ask
// for exactly these paths.
const char* kYtAsset = "yt-dlp_linux";
const char* kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";

std::string sha256(const std::string& bytes) {
  auto h = model::newHash("sha256");
  h->update(bytes.data(), bytes.size());
  return h->finalHex();
}

// A mirror on 127.0.0.1 that the installer is pointed at for this test.
struct Mirror {
  // The server is up before the constructor body needs its address, and it outlives the destructor
  // body, so the variables are gone before the server is. They belong to the whole process, so
  // only one Mirror may exist at a time.
  HttpTestServer srv;
  Mirror() {
    ::setenv("VTL_TOOLS_MIRROR", (srv.base() + "/mirror/").c_str(), 1);
    ::setenv("VTL_TOOLS_PLATFORM", "linux/amd64", 1);
  }
  ~Mirror() {
    ::unsetenv("VTL_TOOLS_MIRROR");
    ::unsetenv("VTL_TOOLS_PLATFORM");
  }
  // An empty `digest` publishes the true one. The list has an entry for another file first and
  // uses both sha256sum notations, two spaces and space plus asterisk, so the installer has to
  // pick the line by name and accept either. The returned resource lets a test add faults to the
  // file.
  Resource& ytdlp(const std::string& body, const std::string& digest = "") {
    srv.add("/mirror/yt-dlp/SHA2-256SUMS",
            Resource::bytes(sha256("other") + "  yt-dlp_macos\n" + (digest.empty() ? sha256(body) : digest) +
                            " *yt-dlp_linux\n"));
    return srv.add(std::string("/mirror/yt-dlp/") + kYtAsset, Resource::bytes(body));
  }
  // Here the checksum has a file of its own that holds just the digest, without a name, so the
  // installer must read this form as well.
  Resource& deno(const std::string& zipBytes) {
    srv.add(std::string("/mirror/deno/") + kDenoAsset + ".sha256sum", Resource::bytes(sha256(zipBytes) + "\n"));
    return srv.add(std::string("/mirror/deno/") + kDenoAsset, Resource::bytes(zipBytes));
  }
};

std::shared_ptr<manager::Manager> openManager(const std::string& dir) {
  manager::Options o;
  o.DataDir = dir;
  o.NoAutoResume = true;
  auto m = manager::Manager::NewManager(o);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

tools::ToolInfo info(manager::Manager& m, const std::string& name) {
  for (auto& t : m.toolbox()->list())
    if (t.Name == name) return t;
  ADD_FAILURE() << "no " << name;
  return {};
}

bool settled(manager::Manager& m, const std::string& name) {
  return eventually([&] { return !info(m, name).Installing; }, 30s);
}

// Gives the permission bits only, or -1 if the file cannot be examined.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Every file of the tools folder, with a mark for those anyone may execute.
std::vector<std::string> toolFiles(const std::string& dataDir) {
  // A missing folder gives the same empty list as an empty one, so the refusal checks hold whether
  // or not the folder was created.
  std::vector<std::string> out;
  std::string dir = dataDir + "/tools";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      out.push_back(n + ((modeOf(dir + "/" + n) & 0111) ? "*" : ""));
    }
    ::closedir(d);
  }
  // readdir promises no order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Real scripts that print a version line, so the installed tool can be executed and its version
// read. The deno line holds more than the number, so 1.46.3 has to be picked out of it.
const std::string kYtScript = "#!/bin/sh\necho 2099.01.01\n";
const std::string kDenoScript = "#!/bin/sh\necho 'deno 1.46.3 (stable, release, x86_64-unknown-linux-gnu)'\n";

}  // namespace

TEST(ToolInstall, PlainExecutableAndZipFromTheMirror) {
  Mirror mir;
  mir.ytdlp(kYtScript);
  std::string zip = makeZip(TempDir().file("x.zip"), {{"deno-dist/", ""}, {"deno-dist/deno", kDenoScript}});
  mir.deno(zip);
  TempDir data;
  auto m = openManager(data.path());
  ASSERT_TRUE(m);
  auto before = info(*m, "yt-dlp");
  EXPECT_TRUE(before.CanInstall);
  EXPECT_EQ(before.ApproxMB, 35);

  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_FALSE(m->toolbox()->install("deno"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  ASSERT_TRUE(settled(*m, "deno"));

  auto yt = info(*m, "yt-dlp");
  EXPECT_EQ(yt.Error, "");
  EXPECT_EQ(yt.Progress, 1);
  EXPECT_EQ(yt.Path, data.file("tools/yt-dlp"));
  EXPECT_EQ(slurp(yt.Path), kYtScript);
  EXPECT_EQ(modeOf(yt.Path), 0755);
  EXPECT_EQ(info(*m, "deno").Path, data.file("tools/deno"));
  EXPECT_EQ(toolFiles(data.path()), (std::vector<std::string>{"deno*", "yt-dlp*"}));
  // Versions are read on their own tasks: a later listing has them.
  EXPECT_TRUE(eventually([&] { return info(*m, "yt-dlp").Version == "2099.01.01"; }));
  EXPECT_TRUE(eventually([&] { return info(*m, "deno").Version == "1.46.3"; }));
  EXPECT_EQ(mir.srv.stats(std::string("/mirror/yt-dlp/") + kYtAsset).last->header("User-Agent"),
            "Vantrel/" VTL_VERSION);

  auto j = nlohmann::json::parse(tools::toolsToJson(m->toolbox()->list()));
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["name"], "yt-dlp");
  EXPECT_EQ(j[1]["name"], "ffmpeg");
  EXPECT_FALSE(j[1]["canInstall"]);
  EXPECT_FALSE(j[1].contains("approxMB"));
  EXPECT_EQ(j[2]["approxMB"], 50);
  m->Close();
}

TEST(ToolInstall, RefusalsLeaveNothingExecutable) {
  Mirror mir;
  TempDir data;
  auto m = openManager(data.path());
  ASSERT_TRUE(m);

  // The published digest does not match the file.
  mir.ytdlp(kYtScript, std::string(64, 'a'));
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  EXPECT_EQ(info(*m, "yt-dlp").Error, "the downloaded file is damaged (SHA-256 " + sha256(kYtScript) + ", expected " +
                                          std::string(64, 'a') + ")");
  EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{});

  // A cut archive whose digest is the published one.
  std::string zip = makeZip(data.file("whole.zip"), {{"deno", kDenoScript}});
  mir.deno(zip.substr(0, zip.size() - 30));
  ASSERT_FALSE(m->toolbox()->install("deno"));
  ASSERT_TRUE(settled(*m, "deno"));
  EXPECT_EQ(info(*m, "deno").Error.rfind("the archive cannot be read", 0), 0u) << info(*m, "deno").Error;
  // An archive without the member.
  mir.deno(makeZip(data.file("other.zip"), {{"readme.txt", "hi"}}));
  ASSERT_FALSE(m->toolbox()->install("deno"));
  ASSERT_TRUE(settled(*m, "deno"));
  EXPECT_EQ(info(*m, "deno").Error, "deno is not in the archive");
  EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{});

  // No checksum list; a list without the file.
  mir.srv.add("/mirror/yt-dlp/SHA2-256SUMS", Resource::bytes("")).fixedStatus(404);
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  EXPECT_EQ(info(*m, "yt-dlp").Error, "cannot get the checksum list: SHA2-256SUMS: HTTP 404");
  mir.srv.add("/mirror/yt-dlp/SHA2-256SUMS",
              Resource::bytes(sha256("a") + "  yt-dlp.exe\n" + sha256("b") + "  yt-dlp_macos\n"));
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  EXPECT_EQ(info(*m, "yt-dlp").Error, "the checksum list has no entry for yt-dlp_linux");

  // Nothing to install here; not a tool at all.
  auto e = m->toolbox()->install("ffmpeg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "VTL cannot install this program on this system; install it yourself and VTL will find it");
  EXPECT_TRUE(m->toolbox()->install("bash"));
  EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{});
  m->Close();
}

TEST(ToolInstall, InterruptedDownloadLeavesNoToolAndContinuesLater) {
  Mirror mir;
  // A release file large enough to stall in the middle of.
  std::string body = "#!/bin/sh\necho 2099.02.02\nexit 0\n" + std::string(600 << 10, '#');
  auto& asset = mir.ytdlp(body);
  asset.stallAfter(300 << 10);
  TempDir data;
  auto m = openManager(data.path());
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  std::string path = std::string("/mirror/yt-dlp/") + kYtAsset;
  ASSERT_TRUE(eventually([&] { return info(*m, "yt-dlp").Progress > 0.4; }));
  // A second request while the first runs starts nothing.
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  EXPECT_TRUE(info(*m, "yt-dlp").Installing);
  EXPECT_EQ(mir.srv.stats(path).requests, 1);
  EXPECT_EQ(mir.srv.stats("/mirror/yt-dlp/SHA2-256SUMS").requests, 1);

  // The program quits in the middle: Close returns once the install has
  // ended, and nothing of it holds the manager any more.
  m->Close();
  EXPECT_FALSE(info(*m, "yt-dlp").Installing);
  EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{"yt-dlp_linux.download"});
  EXPECT_FALSE(exists(data.file("tools/yt-dlp")));
  std::weak_ptr<manager::Manager> closed = m;
  m.reset();
  EXPECT_TRUE(closed.expired()) << "a thread of the install outlived Close";

  asset.clearFaults();
  asset.release();
  m = openManager(data.path());
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  EXPECT_EQ(info(*m, "yt-dlp").Error, "");
  EXPECT_EQ(slurp(data.file("tools/yt-dlp")), body);
  auto ranges = mir.srv.stats(path).ranges;
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u);
  EXPECT_NE(ranges[1], "bytes=0-");
  EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{"yt-dlp*"});
  m->Close();
}

TEST(ToolInstall, PartialFileTheServerRefuses) {
  Mirror mir;
  std::string body = kYtScript + std::string(100 << 10, '#');
  auto& asset = mir.ytdlp(body);
  TempDir data;
  ::mkdir(data.file("tools").c_str(), 0755);
  // A partial download the server no longer has a range for (416): deleted,
  // and the next attempt starts from scratch.
  spit(data.file("tools/yt-dlp_linux.download"), std::string(200 << 10, 'x'));
  auto m = openManager(data.path());
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->toolbox()->install("yt-dlp"));
  ASSERT_TRUE(settled(*m, "yt-dlp"));
  EXPECT_EQ(info(*m, "yt-dlp").Error, "");
  EXPECT_EQ(slurp(data.file("tools/yt-dlp")), body);
  auto st = mir.srv.stats(std::string("/mirror/yt-dlp/") + kYtAsset);
  EXPECT_EQ(st.statuses[416], 1);
  EXPECT_EQ(st.statuses[200], 1);
  (void)asset;
  m->Close();
}

// A mirror that serves an endless file, or announces a huge one: the fetch
// stops at the bound of a few times the tool's size, is not tried again,
// and leaves no partial file.
TEST(ToolInstall, EndlessOrHugeFilesAreStoppedAndDeleted) {
  Mirror mir;
  TempDir data;
  auto m = openManager(data.path());
  ASSERT_TRUE(m);
  const std::int64_t bound = tools::toolDownloadBound(1);
  EXPECT_EQ(bound, 4 << 20);
  const std::string asset = std::string("/mirror/yt-dlp/") + kYtAsset;
  struct {
    const char* what;
    bool announced;
  } cases[] = {{"endless, nothing announced", false}, {"a huge length announced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mir.srv.resetStats();
    auto& r = mir.ytdlp("unused", std::string(64, 'a'));
    r.setContent(Resource::pattern(std::int64_t{1} << 40));  // a terabyte, made as it is sent
    r.chunked(!c.announced);
    tools::toolSpec spec{mir.srv.base() + "/mirror/yt-dlp/", kYtAsset, "SHA2-256SUMS", "", 1};
    auto err = tools::installTool(*m->toolbox(), *m->net(), base::Context::background(), "yt-dlp", data.file("tools"), spec);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(tools::ErrTooLarge)) << err.message();
    EXPECT_EQ(err.message(), "download failed: more than 4 MiB: the download is far larger than this program is; it "
                             "was stopped and deleted");
    EXPECT_EQ(mir.srv.stats(asset).requests, 1) << "not tried again";
    EXPECT_LE(mir.srv.stats(asset).bodyBytes, bound + (8 << 20)) << "stopped near the bound";
    EXPECT_EQ(toolFiles(data.path()), std::vector<std::string>{}) << "the partial file is gone";
  }
  m->Close();
}

TEST(ToolInstall, Endpoints) {
  Mirror mir;
  mir.ytdlp(kYtScript);
  // Created after Mirror, so the mirror address and platform are already set when the API's
  // manager starts.
  ApiEnv e;
  // Goes through the handler directly, with the UI token. A body that is not JSON gives a
  // discarded value instead of throwing, so the test fails on its checks and not on an exception.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body, int& status) {
    api::Response r = e.s->Handle(e.jsonReq(method, path, body, e.m->UIToken()));
    status = r.status;
    return nlohmann::json::parse(r.body, nullptr, false);
  };
  int st = 0;
  auto j = call("POST", "/api/tools/install", R"({"name":"ffmpeg"})", st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "VTL cannot install this program on this system; install it yourself and VTL will find it");
  j = call("POST", "/api/tools/install", R"({"name":"yt-dlp"})", st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["ok"], true);
  // The install request answers before the work is done, so the listing is polled until the tool
  // is installed, idle and in the data folder.
  EXPECT_TRUE(eventually([&] {
    auto t = call("GET", "/api/tools", "", st)["tools"][0];
    return t["installed"] == true && t["installing"] == false && t["path"] == e.dir.file("tools/yt-dlp");
  }));
  j = call("GET", "/api/tools", "", st);
  ASSERT_EQ(st, 200);
  ASSERT_EQ(j["tools"].size(), 3u);
  EXPECT_EQ(j["tools"][0]["progress"], 1.0);
  // The extension's media answer carries the same list.
  j = call("POST", "/api/ext/media", R"({"items":[]})", st);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["tools"][0]["name"], "yt-dlp");
  EXPECT_EQ(j["tools"][0]["installed"], true);
}
