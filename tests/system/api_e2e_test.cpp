// The real program driven over its API: a window code from a second start
// buys the interface token, a download from a local server is added and
// watched to its end, and another start quits it. Nothing secret is logged.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "extension/embed.hpp"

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

// The attack on the interface token, end to end against the real program:
// another user of the machine, knowing the port, poses as the program's own
// extension, asks for a dialog address, exchanges its code, and names its
// own script as yt-dlp. Every step is refused: without the pairing secret
// (which it cannot read) it gets no extension token; a dialog's code buys no
// interface token; and even the interface token cannot name a program
// another user can change. Run as "nobody" where the test may switch to it,
// else as a process of this user without the secret.
TEST(ApiE2E, AnotherUserCannotGetTheInterfaceTokenNorRunAProgram) {
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  const std::string extDir = h.data + "/extension";
  const std::string secretFile = extDir + "/pairing.json";
  ASSERT_TRUE(eventually([&] { return !slurp(secretFile).empty(); })) << "the folder has its secret";
  const std::string ownID = vtl::extension::BuiltInID();

  // The attacker's folder, script and program to run.
  TempDir attacker;
  ::chmod(attacker.path().c_str(), 0755);
  const std::string marker = attacker.file("ran");
  const std::string evil = attacker.file("evil-yt-dlp");
  spit(evil, "#!/bin/sh\ntouch '" + marker + "'\necho '{}'\n");
  ::chmod(evil.c_str(), 0755);
  const bool asNobody = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  if (asNobody) {
    ASSERT_EQ(::chown(evil.c_str(), 65534, 65534), 0);
    ::chmod(marker.substr(0, marker.rfind('/')).c_str(), 0777);
  }
  const std::string script = attacker.file("attack.py");
  spit(script, R"PY(
import json, sys, urllib.request, urllib.error
port, own, secret_file, evil = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
base = "http://127.0.0.1:" + port
def call(method, path, body=None, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        try: return e.code, json.loads(e.read() or b"null")
        except Exception: return e.code, None
out = {}
try:
    open(secret_file).read()
    out["readSecret"] = True
except OSError:
    out["readSecret"] = False
origin = {"Origin": "chrome-extension://" + own}
st, b = call("POST", "/api/ext/hello", {"name": "VTL", "browser": "Chromium", "version": "1.0.3"}, origin)
out["hello"] = [st, b]
st, b = call("POST", "/api/ext/hello", {"name": "VTL", "secret": "0" * 64}, origin)
out["helloGuess"] = [st, b]
st, b = call("POST", "/api/ext/hello", {"name": "VTL", "key": "c" * 64}, origin)
out["helloKey"] = [st, b]
token = (b or {}).get("token", "") if isinstance(b, dict) else ""
st, b = call("POST", "/api/ext/video", {"pageUrl": "https://example.com/v"}, dict(origin, **{"X-VTL-Token": token}))
out["video"] = st
st, b = call("POST", "/api/auth/exchange", {"code": "0" * 32})
out["exchange"] = st
st, b = call("GET", "/api/fs")
out["fs"] = st
st, b = call("PUT", "/api/settings", {"ytdlpPath": evil})
out["settings"] = st
st, b = call("POST", "/api/probe", {"url": "https://example.com/v", "kind": "video"})
out["probe"] = st
print(json.dumps(out))
)PY");
  ::chmod(script.c_str(), 0644);

  std::vector<std::string> args = {script, std::to_string(h.port), ownID, secretFile, evil};
  std::string program = "/usr/bin/python3";
  if (asNobody) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3"});
    program = "/usr/bin/setpriv";
  }
  std::string out, err;
  ASSERT_EQ(runToEnd(program, args, {"PATH=/usr/bin:/bin", "HOME=/"}, attacker.path(), &out, &err), 0) << err;
  json got = json::parse(out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << out << err;
  SCOPED_TRACE(got.dump());
  if (asNobody) {
    EXPECT_EQ(got["readSecret"], false) << "another user cannot read the secret";
  }
  for (const char* step : {"hello", "helloGuess", "helloKey"}) {
    SCOPED_TRACE(step);
    // The program's own ID is never paired without the secret, nor put to the user.
    EXPECT_EQ(got[step][0], 401);
    EXPECT_FALSE(got[step][1].is_object() && got[step][1].contains("token"));
  }
  for (const char* step : {"video", "fs", "settings", "probe"}) EXPECT_EQ(got[step], 401) << step;
  EXPECT_EQ(got["exchange"], 401);

  // Had the attacker got past the first step: what the owner's own
  // extension gets with the secret opens one dialog, not the interface.
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  std::string secret = json::parse(slurp(secretFile))["secret"];
  httplib::Headers ownOrigin{{"Origin", "chrome-extension://" + ownID}};
  auto hello = c.Post("/api/ext/hello", ownOrigin, json{{"name", "VTL"}, {"secret", secret}}.dump(), "application/json");
  ASSERT_TRUE(hello && hello->status == 200) << (hello ? hello->body : "no answer");
  std::string extToken = json::parse(hello->body)["token"];
  httplib::Headers ext = ownOrigin;
  ext.emplace("X-VTL-Token", extToken);
  auto video = c.Post("/api/ext/video", ext, json{{"pageUrl", "https://example.com/v"}}.dump(), "application/json");
  ASSERT_TRUE(video && video->status == 200);
  std::smatch m;
  std::string dialogUrl = json::parse(video->body)["dialogUrl"];
  ASSERT_TRUE(std::regex_search(dialogUrl, m, std::regex("#c=([0-9a-f]{32})")));
  auto ex = c.Post("/api/auth/exchange", json{{"code", m[1].str()}}.dump(), "application/json");
  ASSERT_TRUE(ex && ex->status == 200);
  json exchanged = json::parse(ex->body);
  EXPECT_EQ(exchanged["scope"], "dialog");
  httplib::Headers dialog{{"X-VTL-Token", exchanged["token"].get<std::string>()}};
  EXPECT_EQ(c.Get("/api/fs", dialog)->status, 401);
  EXPECT_EQ(c.Put("/api/settings", dialog, json{{"ytdlpPath", evil}}.dump(), "application/json")->status, 401);
  // And the interface token itself cannot name a program others can change.
  std::string url;
  ASSERT_EQ(runToEnd(VTL_BINARY, h.args({"--print-url"}), h.env(), h.root.path(), &url, &err), 0) << err;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("#c=([0-9a-f]{32})")));
  auto full = c.Post("/api/auth/exchange", json{{"code", m[1].str()}}.dump(), "application/json");
  ASSERT_TRUE(full && full->status == 200);
  httplib::Headers ui{{"X-VTL-Token", json::parse(full->body)["token"].get<std::string>()}};
  auto settings = json::parse(c.Get("/api/settings", ui)->body)["settings"];
  settings["ytdlpPath"] = evil;
  auto put = c.Put("/api/settings", ui, settings.dump(), "application/json");
  if (asNobody) {
    EXPECT_EQ(put->status, 400) << put->body;
    EXPECT_EQ(json::parse(put->body)["code"], "unsafetool");
  }
  c.Post("/api/probe", ui, json{{"url", "https://example.com/v"}, {"kind", "video"}}.dump(), "application/json");
  EXPECT_FALSE(exists(marker)) << "the attacker's script never ran";

  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}
