// The real program on the desktop: finished and failed downloads are
// notified through the desktop's notification service (a stand-in on a
// private session bus), whose actions open the file's folder; the
// interface's quit ends it in order, start at login follows the setting, and
// another copy on a default port is named. The desktop tools it starts are
// the recording stand-ins of VtlHome.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "cmd/vtl/instance.hpp"
#include "support/desktop_bus.hpp"
#include "support/http_server.hpp"
#include "support/ping_fake.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The interface's side of the running program; the harness owns the data
// folder, so it reads the interface token there.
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
};

}  // namespace

TEST(Desktop, FinishedAndFailedDownloadsAreNotifiedAndQuitSavesTheState) {
  VtlHome h;
  HttpTestServer web;
  web.add("/done.bin", Resource::pattern(100 << 10, 7));
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeNotifications service(bus.address(), {"actions", "body"});
  std::vector<std::string> env = h.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  Child prog(VTL_BINARY, h.argsOnPort({}), env, h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  Api api(h);
  for (const char* p : {"/done.bin", "/missing.bin"})
    api.call("POST", "/api/downloads", {{"url", web.url(p)}, {"dir", h.root.file("out")}, {"start", true}});

  auto find = [&](const std::string& body) {
    for (const auto& n : service.notes())
      if (n.body == body) return std::optional<FakeNotifications::Note>(n);
    return std::optional<FakeNotifications::Note>();
  };
  ASSERT_TRUE(eventually([&] { return find("\xe2\x9c\x93 done.bin") && find("\xe2\x9c\x97 missing.bin"); }))
      << service.notes().size() << " notifications; " << h.log();
  auto done = *find("\xe2\x9c\x93 done.bin");
  auto failed = *find("\xe2\x9c\x97 missing.bin");
  EXPECT_EQ(done.app, "Vantrel");
  EXPECT_EQ(done.summary, "Vantrel");
  EXPECT_EQ(done.hints["desktop-entry"], "vtl");
  EXPECT_EQ(done.actions, (std::vector<std::string>{"open", "Open", "show-in-folder", "Show in folder"}));
  EXPECT_TRUE(failed.actions.empty());

  // The user chooses "Show in folder": the system's opener gets the folder.
  service.invoke(done.id, "show-in-folder");
  EXPECT_TRUE(eventually([&] { return h.openLog() == h.root.file("out") + "|\n"; })) << h.openLog();

  // The interface's Exit: answered first, then the orderly way out.
  EXPECT_EQ(api.call("POST", "/api/app/quit"), (json{{"ok", true}}));
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
  json state = json::parse(slurp(h.data + "/state.json"));
  std::map<std::string, std::string> statuses;
  for (const auto& d : state["downloads"]) statuses[d["fileName"]] = d["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"done.bin", "completed"}, {"missing.bin", "error"}}));
  EXPECT_FALSE(exists(h.data + "/instance.json"));
  EXPECT_NE(h.log().find("exiting"), std::string::npos);
  EXPECT_EQ(h.shutdownLog(), "");
}

TEST(Desktop, StartAtLoginFollowsTheSetting) {
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  Api api(h);
  const std::string entry = h.root.file("config/autostart/vantrel.desktop");
  json s = api.call("GET", "/api/settings")["settings"];
  EXPECT_EQ(s["autostart"], false);

  s["autostart"] = true;
  api.call("PUT", "/api/settings", s);
  ASSERT_TRUE(exists(entry));
  EXPECT_NE(slurp(entry).find("\nExec=" + std::string(VTL_BINARY) + " --minimized\n"), std::string::npos)
      << slurp(entry);
  EXPECT_EQ(api.call("GET", "/api/settings")["settings"]["autostart"], true);

  s["autostart"] = false;
  api.call("PUT", "/api/settings", s);
  EXPECT_FALSE(exists(entry));
  EXPECT_EQ(api.call("GET", "/api/settings")["settings"]["autostart"], false);
}

TEST(Desktop, AnotherCopyOnADefaultPortIsNamedInTheLogAndOnStandardError) {
  // The stand-in copy takes the first free default port; a real copy on a
  // port before it would be the one named.
  std::unique_ptr<PingFake> copy;
  for (int p = 28640; p <= 28644 && !copy; ++p) {
    auto fake = std::make_unique<PingFake>(p, "vtl", "9.8.7");
    if (fake->port == p) copy = std::move(fake);
    else if (vtl::app::ping(p)) GTEST_SKIP() << "a copy of the program already answers on port " << p;
  }
  if (!copy) GTEST_SKIP() << "ports 28640-28644 are all taken";

  VtlHome h;
  // Windows allowed (no "--no-ui"), none opened at start ("--minimized").
  std::vector<std::string> args{"--data-dir", h.data, "--minimized", "--port", std::to_string(h.port)};
  std::vector<std::string> env = h.env();
  env.insert(env.end(), {"LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "LANG=vi_VN.UTF-8"});
  Child prog(VTL_BINARY, args, env, h.root.path());
  ASSERT_TRUE(h.logHas("another copy of VTL (version 9.8.7) is running on port " + std::to_string(copy->port)))
      << h.log() << prog.err();
  EXPECT_TRUE(eventually([&] {
    return prog.err().find("Vantrel: Một bản Vantrel khác (bản 9.8.7) đang chạy từ một thư mục khác.\n\n") !=
           std::string::npos;
  })) << prog.err();
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0);
}
