// What the endpoints refuse of their input, without sockets: paths holding
// a NUL byte, JSON nested too deep, batch answers too large; the ping's
// proof of the instance secret; an address handed over with windows off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/server.hpp"
#include "internal/manager/manager.hpp"
#include "support/api_env.hpp"

using namespace vtl;
using namespace vtl::test;
using nlohmann::json;

namespace {

json bodyOf(const api::Response& r) { return json::parse(r.body, nullptr, false); }
std::string errorOf(const api::Response& r) {
  auto j = bodyOf(r);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// [[[...]]] nested depth levels inside {"x": ...}: depth + 1 levels in all.
std::string nested(int depth) {
  return "{\"pattern\":\"a\",\"x\":" + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

}  // namespace

TEST(ApiInput, PathsWithANulByteAreRefused) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  const std::string dir = env.dir.path();
  const std::string nul = dir + std::string(1, '\0') + "/etc";
  struct Case {
    std::string method, path;
    json body;
  } cases[] = {
      {"POST", "/api/fs/mkdir", {{"path", nul}, {"name", "a"}}},
      {"POST", "/api/fs/pick", {{"path", nul}}},
      {"POST", "/api/categories/dir", {{"id", "video"}, {"dir", nul}}},
      {"POST", "/api/batch/add", {{"urls", {"http://a.example/f"}}, {"dir", nul}}},
      {"POST", "/api/downloads", {{"url", "http://a.example/f"}, {"dir", nul}}},
      {"POST", "/api/downloads/0123456789ab/update", {{"dir", nul}}},
      {"POST", "/api/downloads/0123456789ab/confirm", {{"dir", nul}}},
      {"PUT", "/api/settings", {{"defaultDir", nul}}},
      {"PUT", "/api/settings", {{"ffmpegPath", nul}}},
  };
  for (const auto& c : cases) {
    auto res = env.s->Handle(env.jsonReq(c.method, c.path, c.body.dump(), ui));
    EXPECT_EQ(res.status, 400) << c.path << " " << res.body;
    EXPECT_EQ(errorOf(res), "invalid path: it holds a NUL byte") << c.path;
  }
  auto list = env.req("GET", "/api/fs");
  list.headers.emplace("X-VTL-Token", ui);
  list.query.emplace("path", nul);
  auto res = env.s->Handle(list);
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(errorOf(res), "invalid path: it holds a NUL byte");
  // The same folder without the NUL is listed.
  list.query.clear();
  list.query.emplace("path", dir);
  EXPECT_EQ(env.s->Handle(list).status, 200);
  // Nothing was created or changed on the way.
  EXPECT_FALSE(env.m->settings()->DefaultDir.find('\0') != std::string::npos);
}

TEST(ApiInput, JsonBodiesNestAtMost64Levels) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  auto expand = [&](const std::string& body) {
    return env.s->Handle(env.jsonReq("POST", "/api/batch/expand", body, ui));
  };
  EXPECT_EQ(expand(nested(63)).status, 200);  // 64 levels with the outer object
  auto deep = expand(nested(64));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(errorOf(deep), "invalid request: the JSON nests deeper than 64 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(expand("{\"pattern\":\"a\",\"x\":\"" + std::string(1000, '[') + "\"}").status, 200);
  // The deep body that used to end the program, on the settings.
  std::string huge = std::string(100000, '[') + std::string(100000, ']');
  auto settings = env.s->Handle(env.jsonReq("PUT", "/api/settings", huge, ui));
  EXPECT_EQ(settings.status, 400);
  EXPECT_EQ(errorOf(settings), "invalid request: the JSON nests deeper than 64 levels");
}

TEST(ApiInput, BodiesThatAreNoObjectChangeNothing) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  const auto rev = env.m->SettingsRev();
  for (const char* body : {"\"x\"", "[]", "1", "null", "true", "\"\""}) {
    SCOPED_TRACE(body);
    auto r = env.s->Handle(env.jsonReq("PUT", "/api/settings", body, ui));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "invalid request: the body must be a JSON object");
    EXPECT_EQ(env.m->SettingsRev(), rev) << "nothing changed";
    // Every other endpoint with a body reads it the same way.
    EXPECT_EQ(env.s->Handle(env.jsonReq("POST", "/api/limit", body, ui)).status, 400);
  }
  // Broken JSON is told in the program's words, not the library's.
  for (const auto& [body, byte] : {std::pair<const char*, int>{"{x", 2}, {"{\"a\": }", 7}, {"", 0}}) {
    if (!*body) continue;  // an absent body is an empty request
    SCOPED_TRACE(body);
    auto r = env.s->Handle(env.jsonReq("PUT", "/api/settings", body, ui));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "invalid request: the body is not valid JSON (at byte " + std::to_string(byte) + ")");
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos);
  }
  EXPECT_EQ(env.m->SettingsRev(), rev);
  EXPECT_EQ(env.s->Handle(env.jsonReq("PUT", "/api/settings", "{}", ui)).status, 200);
}

TEST(ApiInput, HeadersTheRulesReadSayOneThing) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  const std::string host = env.hostHeader();
  // Two of a kind: refused, whichever of them would pass.
  for (const char* name : {"Host", "Origin", "X-VTL-Token", "X-VTL-Instance"}) {
    for (const char* path : {"/api/state", "/index.html"}) {
      SCOPED_TRACE(std::string(name) + " " + path);
      auto r = env.req("GET", path);
      r.headers.emplace("X-VTL-Token", ui);
      if (std::string(name) == "Host") r.headers.emplace("Host", "evil.example:1");
      else if (std::string(name) == "Origin") {
        r.headers.emplace("Origin", env.ownOrigin());
        r.headers.emplace("Origin", "http://evil.example");
      } else if (std::string(name) == "X-VTL-Token") r.headers.emplace("X-VTL-Token", "other");
      else {
        r.headers.emplace("X-VTL-Instance", env.s->Secret());
        r.headers.emplace("X-VTL-Instance", env.s->Secret());
      }
      auto res = env.s->Handle(r);
      EXPECT_EQ(res.status, 400);
      EXPECT_NE(res.body.find(std::string("more than one ") + name + " header"), std::string::npos) << res.body;
    }
  }
  // Blanks after a value count as little as blanks before it.
  api::Request r;
  r.method = "GET";
  r.path = "/api/state";
  r.headers.emplace("Host", " " + host + " \t");
  r.headers.emplace("X-VTL-Token", ui + "  ");
  EXPECT_EQ(env.s->Handle(r).status, 200);
}

TEST(ApiInput, BatchAnswersAreCappedInBytes) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  const std::string ui = env.m->UIToken();
  auto expand = [&](const json& body) {
    return env.s->Handle(env.jsonReq("POST", "/api/batch/expand", body.dump(), ui));
  };
  auto pattern = expand({{"pattern", "http://a.example/" + std::string(100 * 1024, 'x') + "[1-5000]"}});
  EXPECT_EQ(pattern.status, 400);
  EXPECT_EQ(errorOf(pattern), "the pattern produces more than 4 MiB of addresses");
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "http://h.example/" + std::to_string(i) + "/" + std::string(2000, 'p') + "\n";
  auto pasted = expand({{"text", text}});
  EXPECT_EQ(pasted.status, 400);
  EXPECT_EQ(errorOf(pasted), "the text holds more than 4 MiB of addresses");
  auto fine = expand({{"pattern", "http://a.example/f[1-3].zip"}});
  ASSERT_EQ(fine.status, 200);
  EXPECT_EQ(bodyOf(fine)["urls"].size(), 3u);
}

TEST(ApiInput, PingProvesTheSecretOnlyWhenAsked) {
  ApiEnv env;
  ASSERT_TRUE(env.s);
  auto plain = env.s->Handle(env.req("GET", "/api/ping"));
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(bodyOf(plain), (json{{"app", "vtl"}, {"name", "Vantrel"}, {"version", "1.0.3"}}));

  auto asked = env.req("GET", "/api/ping");
  asked.headers.emplace(api::kChallengeHeader, "0123456789abcdef");
  auto res = env.s->Handle(asked);
  ASSERT_EQ(res.status, 200);
  std::string proof = bodyOf(res)["proof"];
  EXPECT_EQ(proof, api::instanceProof(env.s->Secret(), env.s->Port(), "0123456789abcdef"));
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(res.body.find(env.s->Secret()), std::string::npos);
  // Bound to the challenge and the port.
  EXPECT_NE(proof, api::instanceProof(env.s->Secret(), env.s->Port(), "0123456789abcdee"));
  EXPECT_NE(proof, api::instanceProof(env.s->Secret(), env.s->Port() + 1, "0123456789abcdef"));
}

TEST(ApiInput, HandedOverAddressIsAddedWhenWindowsAreOff) {
  std::vector<std::string> logged;
  std::mutex mu;
  ApiEnv env([&](api::Options& o) {
    o.NoWindows = true;
    o.Logf = [&](const std::string& line) {
      std::lock_guard lk(mu);
      logged.push_back(line);
    };
  });
  ASSERT_TRUE(env.s);
  // A password written in the address reaches neither the record nor the log.
  auto r = env.jsonReq("POST", "/api/internal/add", json{{"url", "http://me:s3cret@127.0.0.1:1/file.zip"}}.dump(), "");
  r.headers.emplace("X-VTL-Instance", env.s->Secret());
  auto res = env.s->Handle(r);
  ASSERT_EQ(res.status, 200) << res.body;
  auto ids = env.m->FindByURL("http://me@127.0.0.1:1/file.zip");
  ASSERT_EQ(ids.size(), 1u);
  auto v = env.m->ViewOf(ids[0]);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->d.Pending) << "confirmed: no dialog could ever confirm it";
  std::lock_guard lk(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "offered address http://me@127.0.0.1:1/file.zip: windows are off, added as download " + ids[0]);
  for (const auto& line : logged) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}
