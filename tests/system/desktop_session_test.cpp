// The real program in a desktop session of the test's own: its tray icon as
// a tray host (a stand-in on a private session bus) sees and uses it, the
// addresses copied to a virtual X server's clipboard that it offers, and
// the log lines that say which desktop pieces are off when there is no
// desktop at all. Windows open in the recording browser of VtlHome.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/desktop_bus.hpp"
#include "support/http_server.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Windows allowed (no "--no-ui"), none opened at start ("--minimized").
std::vector<std::string> desktopArgs(const VtlHome& h) {
  return {"--data-dir", h.data, "--minimized", "--port", std::to_string(h.port)};
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The interface's token, read in the data folder the harness owns.
struct Api {
  httplib::Client c;
  httplib::Headers auth;
  explicit Api(const VtlHome& h) : c("127.0.0.1", h.port) {
    c.set_read_timeout(10, 0);
    auth = {{"X-VTL-Token", json::parse(slurp(h.data + "/config.json"))["uiToken"].get<std::string>()}};
  }
  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = method == "GET"   ? c.Get(path, auth)
             : method == "PUT" ? c.Put(path, auth, body.dump(), "application/json")
                               : c.Post(path, auth, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << method << " " << path << ": " << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json items() {
    json all = json::array();
    json st = call("GET", "/api/state?since=0");
    return st.is_object() ? st["items"] : all;
  }
  std::string status(const std::string& id) {
    for (const auto& it : items())
      if (it.value("id", "") == id) return it.value("status", "");
    return "";
  }
};

}  // namespace

TEST(DesktopSession, TrayIconShowsTheMenuInTheLanguageAndItsEntriesWork) {
  VtlHome h;
  HttpTestServer web;
  // Held after the first bytes: the download stays running until stopped.
  web.add("/slow.bin", Resource::pattern(8 << 20, 5)).stallAfter(64 << 10);
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeTrayHost tray(bus.address());
  // The icon theme holds the program's icon, as after installing the package.
  std::string icons = h.root.file("share-dirs");
  ASSERT_EQ(::system(("mkdir -p '" + icons + "/icons/hicolor/48x48/apps' && touch '" + icons +
                      "/icons/hicolor/48x48/apps/vtl.png'")
                         .c_str()),
            0);
  std::vector<std::string> env = h.env();
  env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_DATA_DIRS=" + icons, "LANG=C"});
  Child prog(VTL_BINARY, desktopArgs(h), env, h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();

  ASSERT_TRUE(eventually([&] { return !tray.items().empty(); })) << h.log();
  std::string item = tray.items().front();
  EXPECT_TRUE(h.logHas("tray: the icon is in the desktop's tray")) << h.log();
  EXPECT_EQ(tray.itemString(item, "Title"), "Vantrel");
  EXPECT_EQ(tray.itemString(item, "IconName"), "vtl");
  EXPECT_EQ(tray.itemPixmaps(item), (std::pair<int, int>{3, 16}));  // 16, 32 and 48 pixels

  using E = FakeTrayHost::Entry;
  auto shown = [](const std::vector<E>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.type == "separator" ? "-" : std::to_string(e.id) + " " + e.label);
    return out;
  };
  EXPECT_EQ(shown(tray.menu(item)), (std::vector<std::string>{"1 Open Vantrel", "-", "2 Stop all", "-", "3 Exit"}));

  // The menu follows the language setting the next time it is opened.
  Api api(h);
  json s = api.call("GET", "/api/settings")["settings"];
  s["language"] = "vi";
  api.call("PUT", "/api/settings", s);
  EXPECT_EQ(shown(tray.menu(item)),
            (std::vector<std::string>{"1 M\xe1\xbb\x9f Vantrel", "-", "2 D\xe1\xbb\xab" "ng t\xe1\xba\xa5t c\xe1\xba\xa3",
                                      "-", "3 Tho\xc3\xa1t"}));

  // "Stop all" stops the running download.
  json added = api.call("POST", "/api/downloads", {{"url", web.url("/slow.bin")}, {"dir", h.root.file("out")}, {"start", true}});
  std::string id = added["download"].value("id", "");
  ASSERT_TRUE(eventually([&] { return api.status(id) == "downloading"; })) << api.status(id);
  tray.click(item, 2);
  EXPECT_TRUE(eventually([&] { return api.status(id) == "paused"; })) << api.status(id);

  // A click on the icon opens the main window.
  tray.activate(item);
  EXPECT_TRUE(eventually([&] { return h.windowLog().find("r=main|--window-size=1180,720|") != std::string::npos; }))
      << h.windowLog();

  // "Exit" ends the program in order.
  tray.click(item, 3);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
  EXPECT_NE(h.log().find("exiting"), std::string::npos);
  EXPECT_EQ(count(h.log(), "tray:"), 1) << h.log();
}

TEST(DesktopSession, TrayThatStartsLaterGetsTheIcon) {
  VtlHome h;
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::vector<std::string> env = h.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  Child prog(VTL_BINARY, desktopArgs(h), env, h.root.path());
  ASSERT_TRUE(h.logHas("tray: no tray on this desktop")) << h.log() << prog.err();
  // The panel comes up after the program, as it may at login.
  FakeTrayHost tray(bus.address());
  ASSERT_TRUE(eventually([&] { return !tray.items().empty(); })) << h.log();
  EXPECT_EQ(tray.menu(tray.items().front()).size(), 5u);
  EXPECT_TRUE(h.logHas("tray: the icon is in the desktop's tray")) << h.log();
  EXPECT_EQ(count(h.log(), "tray: no tray"), 1);
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0);
}

TEST(DesktopSession, WithoutADesktopEveryPieceIsOffAndSaysSoOnce) {
  struct Case {
    const char* name;
    bool noUI;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no session bus, no display",
       false,
       {"notifications: off (no session bus", "tray: off (no session bus", "clipboard watch: off (no X display)"}},
      {"windows off",
       true,
       {"notifications: off (no session bus", "tray: off (windows are off)", "clipboard watch: off (windows are off)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VtlHome h;
    std::vector<std::string> args = desktopArgs(h);
    if (c.noUI) args.push_back("--no-ui");
    Child prog(VTL_BINARY, args, h.env(), h.root.path());
    ASSERT_TRUE(h.logHas("clipboard watch: off")) << h.log() << prog.err();
    prog.signal(SIGTERM);
    ASSERT_EQ(prog.wait(30s), 0);
    std::string log = h.log();
    for (const auto& line : c.want) EXPECT_EQ(count(log, line), 1) << line << "\n" << log;
    EXPECT_EQ(count(log, "notifications:") + count(log, "tray:") + count(log, "clipboard watch:"), 3) << log;
  }
}

TEST(DesktopSession, CopiedDownloadAddressesOpenTheAddWindow) {
  VtlHome h;
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  std::vector<std::string> env = h.env();
  env.push_back("DISPLAY=" + x.display());
  Child prog(VTL_BINARY, desktopArgs(h), env, h.root.path());
  ASSERT_TRUE(h.logHas("clipboard watch: on (X display " + x.display())) << h.log() << prog.err();
  Api api(h);
  const std::string known = "https://example.org/known.zip";
  api.call("POST", "/api/downloads", {{"url", known}, {"dir", h.root.file("out")}, {"start", false}});

  // Each copy is handled before the next one (one watch, in order), so the
  // window of a later address shows that the ones before it were passed over.
  auto windows = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines(h.windowLog()))
      if (auto at = l.find("r=dlg%2Fadd%2F"); at != std::string::npos) out.push_back(l.substr(at + 14, 12));
    return out;
  };
  auto urlOf = [&](const std::string& id) {
    for (const auto& it : api.items())
      if (it.value("id", "") == id) return it.value("url", "") + (it.value("pending", false) ? " pending" : "");
    return std::string();
  };
  for (const std::string& text : std::vector<std::string>{"see https://example.org/a.zip for it",
                                                         "https://example.org/page.html", known,
                                                         "  https://example.org/files/report%202024.PDF\n"})
    ASSERT_TRUE(x.copy(text)) << text;
  ASSERT_TRUE(eventually([&] { return windows().size() == 1; })) << h.windowLog() << h.log();
  EXPECT_EQ(urlOf(windows()[0]), "https://example.org/files/report%202024.PDF pending");

  // The same address again right after itself is not offered twice; the
  // next one is.
  ASSERT_TRUE(x.copy("https://example.org/files/report%202024.PDF"));
  ASSERT_TRUE(x.copy("ftp://mirror.example.org/pub/disk.iso"));
  ASSERT_TRUE(eventually([&] { return windows().size() == 2; })) << h.windowLog();
  EXPECT_EQ(urlOf(windows()[1]), "ftp://mirror.example.org/pub/disk.iso pending");
  EXPECT_EQ(api.items().size(), 3u);

  // The add window was closed without adding: the address is out of the
  // list. Copied (or taken over by a clipboard manager) right after itself
  // it is still not offered; after another address it is.
  api.call("POST", "/api/downloads/" + windows()[1] + "/remove");
  ASSERT_TRUE(x.copy("ftp://mirror.example.org/pub/disk.iso"));
  ASSERT_TRUE(x.copy("https://example.org/b.zip"));
  ASSERT_TRUE(x.copy("ftp://mirror.example.org/pub/disk.iso"));
  ASSERT_TRUE(eventually([&] { return windows().size() == 4; })) << h.windowLog();
  EXPECT_EQ(urlOf(windows()[2]), "https://example.org/b.zip pending");
  EXPECT_EQ(urlOf(windows()[3]), "ftp://mirror.example.org/pub/disk.iso pending");

  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0);
}
