// The real program driven over its API: a window code from a second start
// buys the interface token, a download from a local server is added and
// watched to its end, and another start quits it. Nothing secret is logged.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "support/http_server.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

// Each step needs what the one before it produced (code, token, id, path), so those are asserted
// and end the test at once; the closing checks stand alone and only expect.
TEST(ApiE2E, AddWatchAndQuitTheRealProgram) {
  VtlHome h;
  std::string out = h.root.file("out");
  HttpTestServer web;
  web.add("/file.bin", Resource::pattern(200 << 10));

  // The log line is awaited because the second start below needs a running program to get its code
  // from.
  Child first(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on"))
      << first.err();

  std::string url, err;
  ASSERT_EQ(runToEnd(VTL_BINARY, h.args({"--print-url"}), h.env(), h.root.path(), &url, &err), 0) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("#c=([0-9a-f]{32})"))) << url;
  std::string code = m[1].str();
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  auto ex = c.Post("/api/auth/exchange", json{{"code", code}}.dump(), "application/json");
  // A request that got no answer gives an empty result, so this must pass before the status is
  // read.
  ASSERT_TRUE(ex);
  ASSERT_EQ(ex->status, 200) << ex->body;
  std::string token = json::parse(ex->body)["token"];
  httplib::Headers auth{{"X-VTL-Token", token}};

  auto added = c.Post("/api/downloads", auth, json{{"url", web.url("/file.bin")}, {"dir", out}, {"start", true}}.dump(),
                      "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  std::string id = json::parse(added->body)["download"]["id"];

  std::string path;
  // A failed poll counts as not finished yet; the path is kept from the poll that first shows this
  // id completed.
  ASSERT_TRUE(eventually([&] {
    auto st = c.Get("/api/state?since=0", auth);
    if (!st || st->status != 200) return false;
    json state = json::parse(st->body);
    for (const auto& it : state["items"])
      if (it.value("id", "") == id && it.value("status", "") == "completed") {
        path = it.value("path", "");
        return true;
      }
    return false;
  }));
  // 200 << 10 is 204800 bytes, generated again here to compare with what was served.
  EXPECT_TRUE(fileMatches(path, Resource::pattern(200 << 10)));

  EXPECT_EQ(runToEnd(VTL_BINARY, h.args({"--quit"}), h.env(), h.root.path()), 0);
  // The exit code above belongs to the second start; this one shows that the first really ended.
  EXPECT_EQ(first.wait(20s), 0) << first.err();
  // Read after the exit, so lines logged while quitting are searched too.
  std::string log = h.log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(code), std::string::npos);
}
