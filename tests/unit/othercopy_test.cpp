// The shell's desktop duties: the warning about another copy on a local
// port, bringing an installed copy's extension folder up to date, version
// comparison, and the tray menu of a platform without a tray.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/base/version.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/config.hpp"
#include "internal/plat/desktop.hpp"
#include "cmd/vtl/othercopy.hpp"
#include "cmd/vtl/tray.hpp"
#include "support/api_env.hpp"
#include "support/ping_fake.hpp"
#include "support/plat_env.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using nlohmann::json;

namespace {

// Everything written to a stream, read back.
struct Captured {
  std::FILE* f = std::tmpfile();
  ~Captured() {
    if (f) std::fclose(f);
  }
  std::string text() const {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
  }
};

TEST(OtherCopyWarning, NamesTheFirstCopyThatAnswersAsThisProgram) {
  PingFake stranger(0, "nginx", "1.2");
  PingFake copy(0, "vtl", "1.0.2");
  PingFake later(0, "vtl", "0.9");
  ASSERT_TRUE(stranger.port && copy.port && later.port);
  int nobody = freePort();
  const std::vector<int> ports{nobody, stranger.port, copy.port, later.port};

  struct Case {
    const char* name;
    int own;
    bool quiet;
    std::string lang;
    int wantPort;
    std::string wantErr;
  };
  const std::string en =
      "Vantrel: Another copy of Vantrel (version 1.0.2) is already running from a different folder.\n\n"
      "The browser connects to one copy only, so what you do there may go to the other one. "
      "Exit the other copy (right-click its icon next to the clock, Exit), then start this one again.\n";
  const std::string vi =
      "Vantrel: Một bản Vantrel khác (bản 1.0.2) đang chạy từ một thư mục khác.\n\n"
      "Trình duyệt chỉ nối với một bản, nên thao tác trên trình duyệt có thể đi vào bản kia. "
      "Hãy thoát bản kia (bấm chuột phải vào biểu tượng của nó cạnh đồng hồ, chọn Thoát), rồi mở lại bản này.\n";
  const Case cases[] = {
      {"english", nobody, false, "en", copy.port, en},
      {"vietnamese", nobody, false, "vi", copy.port, vi},
      {"quiet: the log only", nobody, true, "en", copy.port, ""},
      {"its own port is skipped", copy.port, false, "en", later.port, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured err;
    std::vector<std::string> log;
    app::warnAboutOtherCopyOn(ports, c.own, c.quiet, [&](const std::string& l) { log.push_back(l); }, c.lang, err.f);
    std::string version = c.wantPort == copy.port ? "1.0.2" : "0.9";
    EXPECT_EQ(log, (std::vector<std::string>{"another copy of VTL (version " + version + ") is running on port " +
                                             std::to_string(c.wantPort)}));
    if (c.own == copy.port) {
      EXPECT_NE(err.text().find("(version 0.9)"), std::string::npos) << err.text();
    }
    else EXPECT_EQ(err.text(), c.wantErr);
  }

  // Nobody or only other programs: nothing at all.
  Captured err;
  int lines = 0;
  app::warnAboutOtherCopyOn({nobody, stranger.port}, 0, false, [&](const std::string&) { ++lines; }, "en", err.f);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(err.text(), "");
}

// ---------------------------------------------------------------- extension refresh

// A package stand-in: a folder's manifest.json holds {"key", "version"};
// extracting writes this program's.
struct FakePackage {
  std::string key = "OUR-KEY";
  std::vector<std::string> extracted;
  vtl::base::Error fail;

  static void write(const std::string& folder, const std::string& key, const std::string& version) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/manifest.json") << json{{"key", key}, {"version", version}}.dump();
  }
  static json read(const std::string& folder) { return json::parse(slurp(folder + "/manifest.json"), nullptr, false); }

  app::ExtensionPackage pkg() {
    return {[this](const std::string& folder) {
              json m = read(folder);
              app::extVersion v;
              if (m.is_object() && m.value("key", "") == key && !m.value("version", "").empty()) {
                v.ours = true;
                v.version = m.value("version", "");
              }
              return v;
            },
            [this](const std::string& folder) {
              extracted.push_back(folder);
              if (fail) return fail;
              write(folder, key, VTL_VERSION);
              return vtl::base::Error();
            }};
  }
};

TEST(OtherCopyExtension, OlderFolderOfThisProgramIsBroughtUpToDate) {
  struct Case {
    const char* name;
    std::string key, version;
    bool refreshed;
  };
  const Case cases[] = {
      {"older version", "OUR-KEY", "1.0.2", true},
      {"much older, short form", "OUR-KEY", "0.9", true},
      {"same version", "OUR-KEY", VTL_VERSION, false},
      {"newer version", "OUR-KEY", "1.0.10", false},
      {"another make's extension", "THEIR-KEY", "0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string own = tmp.file("portable/data/extension"), other = tmp.file("installed/extension");
    FakePackage::write(own, "OUR-KEY", VTL_VERSION);
    FakePackage::write(other, c.key, c.version);
    FakePackage fake;
    std::vector<std::string> log;
    app::refreshOtherExtensionIn(own, other, fake.pkg(), [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(FakePackage::read(other)["version"], c.refreshed ? VTL_VERSION : c.version);
    EXPECT_EQ(fake.extracted.size(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_EQ(log, (std::vector<std::string>{"the extension folder of another copy of VTL (" + other +
                                               ") was brought from " + c.version + " to " + VTL_VERSION}));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST(OtherCopyExtension, OwnFolderAndFailures) {
  TempDir tmp;
  std::string own = tmp.file("Data/extension");
  FakePackage::write(own, "OUR-KEY", "1.0.0");
  FakePackage fake;
  std::vector<std::string> log;
  auto sink = [&](const std::string& l) { log.push_back(l); };
  // The same folder, spelt differently, is this program's own.
  app::refreshOtherExtensionIn(own, tmp.file("data/./extension/"), fake.pkg(), sink);
  EXPECT_TRUE(fake.extracted.empty());

  std::string other = tmp.file("other/extension");
  FakePackage::write(other, "OUR-KEY", "1.0.0");
  fake.fail = vtl::base::Error::make("disk full");
  app::refreshOtherExtensionIn(own, other, fake.pkg(), sink);
  EXPECT_EQ(log, (std::vector<std::string>{"extension folder of the other copy (" + other + "): disk full"}));

  // The default data folder's "extension", where an installed copy keeps it.
  ScopedEnv env;
  env.set("HOME", tmp.file("home"));
  env.set("XDG_CONFIG_HOME", tmp.file("home/cfg"));
  fake.fail = {};
  std::string installed = plat::joinPath(plat::DefaultDataDir(), "extension");
  FakePackage::write(installed, "OUR-KEY", "1.0.1");
  app::refreshOtherExtension(own, fake.pkg(), sink);
  EXPECT_EQ(FakePackage::read(installed)["version"], VTL_VERSION);
  fake.extracted.clear();
  app::refreshOtherExtension(installed, fake.pkg(), sink);  // running from there itself
  EXPECT_TRUE(fake.extracted.empty());
}

TEST(Version, OlderVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.0.2", "1.0.3", true},   {"1.0.3", "1.0.3", false}, {"1.0.4", "1.0.3", false},
      {"1.0.9", "1.0.10", true},  {"1.0.10", "1.0.9", false}, {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},    {"1", "1.0.1", true},       {" 1. 0 .2 ", "1.0.3", true},
      {"1.x.5", "1.0.3", false},   {"", "0.0.1", true},        {"", "", false},
      {"1.x.2", "1.0.3", true},  {"2", "10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::olderVersion(c.a, c.b), c.older) << c.a << " < " << c.b;
}

// ---------------------------------------------------------------- tray

TEST(Tray, MenuTexts) {
  auto titles = [](const std::vector<plat::TrayItem>& m) {
    std::vector<std::string> out;
    for (const auto& it : m) out.push_back(it.Separator ? "-" : std::to_string(it.ID) + " " + it.Title);
    return out;
  };
  EXPECT_EQ(titles(app::trayMenu("en")), (std::vector<std::string>{"1 Open Vantrel", "-", "2 Stop all", "-", "3 Exit"}));
  EXPECT_EQ(titles(app::trayMenu("auto")), titles(app::trayMenu("en")));
  EXPECT_EQ(titles(app::trayMenu("vi")),
            (std::vector<std::string>{"1 Mở Vantrel", "-", "2 Dừng tất cả", "-", "3 Thoát"}));
}

TEST(Tray, EntriesReachTheServerTheManagerAndTheQuit) {
  std::vector<std::string> windows;
  int quits = 0;
  std::vector<std::string> log;
  ApiEnv env([&](api::Options& o) {
    o.OpenWindow = [&](const std::string&, int w, int h) {
      windows.push_back(std::to_string(w) + "x" + std::to_string(h));
      return vtl::base::Error();
    };
  });
  ASSERT_TRUE(env.s);
  model::Settings st = *env.m->settings();
  st.Language = "vi";
  ASSERT_FALSE(env.m->SetSettings(st));
  auto cfg = app::trayConfig(env.m, env.s, [&] { ++quits; }, [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(cfg.Title, "Vantrel");
  EXPECT_GT(cfg.Icon.size(), 0u);
  EXPECT_EQ(cfg.IconName, "vtl");
  EXPECT_EQ(cfg.Menu().front().Title, "Mở Vantrel");
  cfg.OnOpen();
  cfg.OnChoose(app::kTrayOpen);
  cfg.OnChoose(app::kTrayStopAll);
  EXPECT_EQ(quits, 0);
  cfg.OnChoose(app::kTrayExit);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(windows, (std::vector<std::string>{"1180x720", "1180x720"}));
  std::filesystem::remove(env.dir.file("state.json"));
  cfg.OnSessionEnd();
  EXPECT_EQ(log, (std::vector<std::string>{"the desktop session is ending (sign-out, restart or shutdown)"}));
  EXPECT_TRUE(exists(env.dir.file("state.json")));
}

}  // namespace
