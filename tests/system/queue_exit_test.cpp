// A queue whose when-done action is "exit" ends the real program in order:
// exit code 0 and the finished downloads saved.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(QueueExit, FinishedQueueWithExitEndsTheProgramWithSavedState) {
  VtlHome h;
  std::string out = h.root.file("out");
  HttpTestServer web;
  web.add("/a.bin", Resource::pattern(300 << 10, 1));
  web.add("/b.bin", Resource::pattern(300 << 10, 2));

  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on"))
      << prog.err();
  // The harness owns the data folder, so it reads the interface token there.
  std::string token = json::parse(slurp(h.data + "/config.json"))["uiToken"];
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  httplib::Headers auth{{"X-VTL-Token", token}};

  auto got = c.Get("/api/settings", auth);
  ASSERT_TRUE(got && got->status == 200);
  json settings = json::parse(got->body);
  json& s = settings.contains("settings") ? settings["settings"] : settings;
  for (auto& q : s["queues"])
    if (q["id"] == "main") q["onDone"] = "exit";
  auto put = c.Put("/api/settings", auth, s.dump(), "application/json");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");

  // Started with nothing to run, the queue stops without quitting.
  auto empty = c.Post("/api/queues/main/start", auth, "{}", "application/json");
  ASSERT_TRUE(empty && empty->status == 200) << (empty ? empty->body : "no answer");
  auto mainRunning = [&] {
    auto st = c.Get("/api/state?since=0", auth);
    if (!st || st->status != 200) return true;
    json state = json::parse(st->body);
    for (const auto& q : state["queues"])
      if (q["id"] == "main") return q["running"].get<bool>();
    return true;
  };
  ASSERT_TRUE(eventually([&] { return !mainRunning(); }));
  // A quit is asked for at once; the adds below would fail after one.
  ASSERT_EQ(prog.wait(500ms), -1) << "an empty queue ended the program";

  std::vector<std::string> ids;
  for (const char* p : {"/a.bin", "/b.bin"}) {
    auto added = c.Post("/api/downloads", auth, json{{"url", web.url(p)}, {"dir", out}, {"queue", "main"}}.dump(),
                        "application/json");
    ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
    ids.push_back(json::parse(added->body)["download"]["id"]);
  }
  auto start = c.Post("/api/queues/main/start", auth, "{}", "application/json");
  ASSERT_TRUE(start && start->status == 200) << (start ? start->body : "no answer");

  EXPECT_EQ(prog.wait(60s), 0) << prog.err();
  json state = json::parse(slurp(h.data + "/state.json"));
  int completed = 0;
  for (const auto& d : state["downloads"]) completed += d["status"] == "completed";
  EXPECT_EQ(completed, 2);
  EXPECT_TRUE(fileMatches(out + "/a.bin", Resource::pattern(300 << 10, 1)));
  EXPECT_NE(h.log().find("exiting"), std::string::npos);
}
