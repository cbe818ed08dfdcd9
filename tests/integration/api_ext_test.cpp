// The browser extension's endpoints against a real manager: pairing with and
// without the user, revocation, the version report behind the outdated
// notice, taking over a download by actually starting it (and leaving no
// trace when that fails), and the calls that answer with dialog addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "extension/embed.hpp"
#include "support/api_env.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Built from the extension ID compiled into the program, so the tests follow if that ID changes.
// It is the one origin that is never put to the user, even when its hello carries a valid consent
// key.
const std::string kOwn = "chrome-extension://" + extension::BuiltInID();
// Two origins that are not the built-in extension. With a consent key they lead to a question for
// the user, and having two lets a test show that a token or an answer for one does nothing for the
// other.
constexpr const char* kOther = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kMoz = "moz-extension://0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
// The pairing secret of the test's extension folder, and the consent key of
// an extension that has none.
const std::string kSecret = std::string(32, 'a') + std::string(32, '5');
// Sent by hello unless a test passes another key. The length matters: the key "short" is refused
// with 401 before any question is raised.
const std::string kKey = std::string(64, 'c');

// Parses without throwing: a body that is not JSON gives a discarded value, on which contains() is
// false. A test that expects a field to be missing therefore checks the status too, or another
// field of the same answer.
json bodyOf(const api::Response& r) { return json::parse(r.body, nullptr, false); }

// The route a window address opens ("dlg%2Fadd%2F...").
std::string routeOf(const std::string& url) {
  // Everything after the marker is returned undecoded, so r has to be the last parameter, and
  // expected routes are written with %2F. An address without the marker gives an empty route.
  auto at = url.find("&r=");
  return at == std::string::npos ? "" : url.substr(at + 3);
}

// A server and manager whose outside effects are replaced: time comes from a test clock, windows
// are recorded instead of opened, and rewriting the extension folder is merely counted. The
// helpers build requests and pass them straight to Handle, so a test reads as a series of calls
// made by the extension, the interface or a website, depending on the origin and token it gives.
struct ExtEnv {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // Guards opened, which the OpenWindow callback fills. Tests read the list through windows() and
  // do not touch it directly.
  std::mutex mu;
  std::vector<std::string> opened;  // route and size of every window opened
  // Atomic because a test polls it while the callback may still be on its way; see the
  // eventually() calls in OutdatedExtensionNotice.
  std::atomic<int> told{0};         // runs of OldExtension
  TempDir out;
  std::unique_ptr<ApiEnv> env;

  // The watch is how long a capture waits for the download to prove itself. The timeout test is
  // the one that passes a value of its own.
  explicit ExtEnv(std::chrono::milliseconds watch = 0ms) {
    env = std::make_unique<ApiEnv>([&](api::Options& o) {
      // Captures the shared pointer by value, so the clock lives as long as the server's options
      // hold this function, and advance() in a test moves the server's time.
      o.Clock = [c = clock] { return c->now(); };
      // Records the route and size, for example "main 1180x720", and returns an empty error, so
      // the server takes the window as opened.
      o.OpenWindow = [this](const std::string& url, int w, int h) {
        std::lock_guard lk(mu);
        opened.push_back(routeOf(url) + " " + std::to_string(w) + "x" + std::to_string(h));
        return base::Error();
      };
      o.OldExtension = [this] { ++told; };
      o.CaptureWatch = watch;
      o.PairSecret = kSecret;
    });
    // Downloads land in the test's own folder.
    model::Settings s = *m().settings();
    // The settings are copied, changed and set back as a whole. With this folder in place,
    // filesIn(out.path()) shows what a download left on the disk.
    s.DefaultDir = out.path();
    s.Categories.clear();
    // SetSettings returns an error that converts to false on success. EXPECT is used because the
    // fatal ASSERT macros cannot be used in a constructor.
    EXPECT_FALSE(m().SetSettings(s));
  }
  // The server and manager must go first, while mu, opened and told still exist, because their
  // callbacks point at this object. The explicit reset keeps that order even if the members are
  // rearranged.
  ~ExtEnv() { env.reset(); }

  manager::Manager& m() { return *env->m; }
  api::Server& s() { return *env->s; }

  api::Request request(const std::string& method, const std::string& path, const json& body,
                       const std::string& origin, const std::string& token) {
    // A null body means a request without one, while json::object() is sent as {}. The route walk
    // in ExtDialogs uses that difference for GET and the other methods.
    auto r = body.is_null() ? env->req(method, path) : env->jsonReq(method, path, body.dump(), "");
    // An empty origin or token adds no header at all. A call with the interface token and no
    // Origin stands for the program's own window; one with neither stands for an unknown caller.
    if (!origin.empty()) r.headers.emplace("Origin", origin);
    if (!token.empty()) r.headers.emplace("X-VTL-Token", token);
    return r;
  }
  api::Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                     const std::string& origin = "", const std::string& token = "") {
    return s().Handle(request(method, path, body, origin, token));
  }
  // A hello that asks the user: it carries a key, not the secret.
  api::Response hello(const std::string& origin, const std::string& name = "VTL", const std::string& browser = "Chromium",
                      const std::string& key = kKey) {
    return call("POST", "/api/ext/hello",
                {{"name", name}, {"browser", browser}, {"version", "1.0.3"}, {"key", key}}, origin);
  }
  // The program's own extension: it presents the secret of its folder.
  api::Response ownHello(const std::string& origin = kOwn, const std::string& secret = kSecret) {
    return call("POST", "/api/ext/hello",
                {{"name", "VTL"}, {"browser", "Chromium"}, {"version", "1.0.3"}, {"secret", secret}}, origin);
  }
  api::Response decide(const std::string& origin, bool allow) {
    // The answer comes from the user in the interface, so it carries the interface token and no
    // extension origin. The origin being decided on travels in the body.
    return call("POST", "/api/pairing", {{"origin", origin}, {"allow", allow}}, "", m().UIToken());
  }
  // A pairing the user allowed, made directly (with kKey).
  std::string allowed(const std::string& origin, const std::string& name) { return consentToken(m(), origin, name); }
  json state() { return bodyOf(call("GET", "/api/state", nullptr, "", m().UIToken())); }
  api::Response config(const std::string& origin, const std::string& token, const std::string& v,
                       const std::string& was = "") {
    auto r = request("GET", "/api/ext/config", nullptr, origin, token);
    // v is sent even when it is empty, which models an extension too old to report a version. was
    // is left out when empty, as for an extension that has not just been updated.
    r.query.emplace("v", v);
    if (!was.empty()) r.query.emplace("was", was);
    return s().Handle(r);
  }
  std::vector<std::string> windows() {
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // adding windows.
    std::lock_guard lk(mu);
    return opened;
  }
  // A main window polls, as the interface does.
  void mainPolls() {
    auto r = request("GET", "/api/state", nullptr, "", m().UIToken());
    // A client ID and the view "main" are what make this poll count as a live main window. state()
    // polls the same path without them, so reading the state in a test does not pass for an open
    // window.
    r.query.emplace("cid", "main-window");
    r.query.emplace("view", "main");
    s().Handle(r);
  }
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code makes a missing folder give an empty list instead of an exception. Folders are
  // skipped and names come without their path, so an empty result means that no file is left at
  // any depth.
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

TEST(ExtHelpers, ExtensionIDAndHTML) {
  EXPECT_EQ(api::extensionID("chrome-extension://abc/"), "abc");
  EXPECT_EQ(api::extensionID("moz-extension:///x-y//"), "x-y");
  EXPECT_EQ(api::extensionID("chrome-extension:abc"), "");
  EXPECT_EQ(api::extensionID("a://b://c"), "b://c");
  // Case and parameters such as the charset do not matter, and XHTML counts as a web page. Leading
  // blanks are not trimmed, so " text/html" is no match.
  EXPECT_TRUE(api::isHTML("text/html; charset=utf-8"));
  EXPECT_TRUE(api::isHTML("TEXT/HTML"));
  EXPECT_TRUE(api::isHTML("application/xhtml+xml"));
  EXPECT_FALSE(api::isHTML("application/zip"));
  EXPECT_FALSE(api::isHTML(" text/html"));
  EXPECT_FALSE(api::isHTML(""));
}

// ---------------------------------------------------------------- pairing

TEST(ExtPairing, TheSecretPairsAtOnceAndNothingElseDoes) {
  ExtEnv e;
  auto first = e.ownHello();
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = bodyOf(first);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["version"], "1.0.3");
  std::string token = j["token"];
  EXPECT_EQ(token.size(), 64u);
  // Saying hello again must not issue a second token or add a second entry, because an extension
  // may repeat its hello at any time. The list checked below still has one pairing.
  EXPECT_EQ(bodyOf(e.ownHello())["token"], token) << "the same token again";
  EXPECT_EQ(e.config(kOwn, token, "1.0.3").status, 200);
  auto list = e.m().ExtList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "VTL");
  EXPECT_EQ(list[0].Browser, "Chromium");
  EXPECT_EQ(list[0].Via, "secret");
  EXPECT_TRUE(e.windows().empty()) << "nobody had to be asked";

  // Without the secret no Origin header gets a token: not the program's own
  // extension ID (never put to the user either), not another one.
  const std::string wrong = std::string(63, 'a') + "b";
  // The six calls run in order while the array is filled, so the loop below looks at finished
  // answers. The wrong secret has 64 characters like the right one, so its content alone gets it
  // refused, not its length.
  struct {
    const char* what;
    api::Response r;
  } refused[] = {
      {"own ID, no proof", e.call("POST", "/api/ext/hello", {{"name", "VTL"}}, kOwn)},
      {"own ID, wrong secret", e.ownHello(kOwn, wrong)},
      {"own ID, a key", e.hello(kOwn)},
      {"other ID, wrong secret", e.ownHello(kOther, wrong)},
      {"other ID, no proof", e.call("POST", "/api/ext/hello", {{"name", "VTL"}}, kOther)},
      {"other ID, a key that is not one", e.hello(kOther, "VTL", "Chromium", "short")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r.status, 401) << c.r.body;
    EXPECT_FALSE(bodyOf(c.r).contains("token"));
  }
  // The state leaves the pairing field out when no question waits. This also covers the program's
  // own ID with a well-formed key, which is refused outright instead of being queued.
  EXPECT_FALSE(e.state().contains("pairing")) << "nobody was asked";
  EXPECT_EQ(e.m().ExtList().size(), 1u);

  // The folder's secret works for any extension origin that reads it.
  EXPECT_EQ(bodyOf(e.ownHello(kMoz))["status"], "ok");
}

// Pairings are kept in the manager, so a second server on the same manager sees those made through
// the first. A pairing made with the secret is tied to that secret and ends when it changes; one
// the user allowed carries on.
TEST(ExtPairing, ANewSecretEndsThePairingsOfTheOldOne) {
  ExtEnv e;
  std::string token = bodyOf(e.ownHello())["token"];
  std::string consented = e.allowed(kOther, "VTL");
  // The same manager served by a program whose folder got a new secret.
  api::Options o;
  o.Manager = e.env->m;
  o.PairSecret = std::string(64, 'd');
  o.Shutdown = [](int) { return base::Error::make("no shutdown in tests"); };
  o.Notify = [](const plat::Notification&) {};
  std::shared_ptr<api::Server> next;
  // A port that was free when picked can be taken by another process before the server binds it,
  // so up to five ports are tried. The ASSERT after the loop catches the case where none worked.
  for (int i = 0; i < 5 && !next; ++i) {
    o.Port = freePort();
    if (auto made = api::Server::New(o)) next = *made;
  }
  ASSERT_TRUE(next);
  auto config = [&](const std::string& origin, const std::string& t) {
    auto r = e.request("GET", "/api/ext/config", nullptr, origin, t);
    // The request was built for the first server and names its port in Host. It is erased first
    // because emplace never replaces an existing header.
    r.headers.erase("Host");
    r.headers.emplace("Host", "127.0.0.1:" + std::to_string(next->Port()));
    return next->Handle(r).status;
  };
  EXPECT_EQ(config(kOwn, token), 401) << "the old secret's pairing";
  EXPECT_EQ(config(kOther, consented), 200) << "the user's consent does not depend on the secret";
  // Closed while e, whose manager this server shares, is still alive.
  next->Close();
}

TEST(ExtPairing, RefusalsOfTheRequest) {
  ExtEnv e;
  // Without an Origin header the caller is not a browser extension, so it gets 403. An extension
  // that fails to prove itself gets 401 instead.
  auto web = e.call("POST", "/api/ext/hello", {{"name", "VTL"}});
  EXPECT_EQ(web.status, 403);
  EXPECT_EQ(bodyOf(web)["error"], "only browser extensions can pair");
  // Name and browser may have up to 80 characters: 81 is refused with 400, and the same origin
  // with exactly 80 gets as far as the question.
  auto longName = e.hello(kMoz, std::string(81, 'n'));
  EXPECT_EQ(longName.status, 400);
  EXPECT_EQ(bodyOf(longName)["error"], "invalid request");
  EXPECT_EQ(e.hello(kMoz, "VTL", std::string(81, 'b')).status, 400);
  EXPECT_EQ(bodyOf(e.hello(kMoz, std::string(80, 'n')))["status"], "pending");
}

TEST(ExtPairing, TheUserAllows) {
  ExtEnv e;
  EXPECT_EQ(bodyOf(e.hello(kOther))["status"], "pending");
  // No interface window was alive: the main window opened for the question.
  EXPECT_EQ(e.windows(), (std::vector<std::string>{"main 1180x720"}));
  auto st = e.state();
  ASSERT_EQ(st["pairing"].size(), 1u) << st.dump();
  EXPECT_EQ(st["pairing"][0]["origin"], kOther);
  EXPECT_EQ(st["pairing"][0]["name"], "VTL");
  EXPECT_EQ(st["pairing"][0]["browser"], "Chromium");
  // Kept to show that a repeated hello does not restart the question. If it did, the time shown to
  // the user would jump with each retry of the extension.
  std::int64_t since = st["pairing"][0]["since"];

  // Asking again keeps the one request as it was; a window that only just
  // opened is not opened twice.
  e.clock->advance(2s);
  EXPECT_EQ(bodyOf(e.hello(kOther))["status"], "pending");
  st = e.state();
  ASSERT_EQ(st["pairing"].size(), 1u);
  EXPECT_EQ(st["pairing"][0]["since"], since);
  EXPECT_EQ(e.windows().size(), 1u);
  // With the main window polling, nothing more opens.
  e.mainPolls();
  // The poll just before the hello is what tells the server that a main window is alive at the
  // clock's new time. The poll 20 s earlier need not be recent enough.
  e.clock->advance(20s);
  e.mainPolls();
  e.hello(kOther);
  EXPECT_EQ(e.windows().size(), 1u);

  // Another caller posing as the same origin cannot take over the question.
  const std::string otherKey = std::string(64, 'e');
  // This caller also hears "pending", so nothing tells it that its key was not taken. The question
  // stays bound to kKey, as the answers after the decision show.
  EXPECT_EQ(bodyOf(e.hello(kOther, "VTL", "Chromium", otherKey))["status"], "pending");

  // Allowing does not hand out the token. The extension fetches it with its next hello, which must
  // carry the key that was waiting when the user answered.
  ASSERT_EQ(e.decide(kOther, true).status, 200);
  EXPECT_FALSE(e.state().contains("pairing"));
  auto ok = bodyOf(e.hello(kOther));
  EXPECT_EQ(ok["status"], "ok");
  std::string token = ok["token"];
  EXPECT_EQ(e.config(kOther, token, "1.0.3").status, 200);
  // The token works from its own origin only.
  EXPECT_EQ(e.config(kMoz, token, "1.0.3").status, 401);
  // It goes to the key the user allowed, never to the Origin header alone.
  auto poser = bodyOf(e.hello(kOther, "VTL", "Chromium", otherKey));
  // Although the origin is already paired, another key counts as a new question for the user. A
  // hello with no key at all is refused with 401, as it would be for an unpaired origin.
  EXPECT_FALSE(poser.contains("token"));
  EXPECT_EQ(poser["status"], "pending");
  EXPECT_EQ(e.call("POST", "/api/ext/hello", {{"name", "VTL"}}, kOther).status, 401);
  auto again = e.decide(kMoz, true);
  // kMoz has sent no hello in this test, only a config call with a foreign token, so there is no
  // question to answer.
  EXPECT_EQ(again.status, 409) << "nothing waits for kMoz";
}

TEST(ExtPairing, TheUserDenies) {
  ExtEnv e;
  e.hello(kOther);
  ASSERT_EQ(e.decide(kOther, false).status, 200);
  EXPECT_EQ(bodyOf(e.hello(kOther))["status"], "denied");
  // A denial holds for ten minutes: at 599 s the answer is still "denied", at 601 s the question
  // may be asked again. The hello at 599 s does not extend it, or the last one would be denied
  // too.
  e.clock->advance(599s);
  EXPECT_EQ(bodyOf(e.hello(kOther))["status"], "denied");
  e.clock->advance(2s);
  EXPECT_EQ(bodyOf(e.hello(kOther))["status"], "pending");
  EXPECT_FALSE(e.m().ExtPaired(kOther));

  // A Deny on a question nobody asks (decided in another window, say) says
  // so and records nothing: the extension is not blocked by it.
  auto none = e.decide(kMoz, false);
  EXPECT_EQ(none.status, 409);
  // The code lets the interface tell this case apart without comparing the text. The hello after
  // it shows that the late denial was not recorded against kMoz.
  EXPECT_EQ(bodyOf(none), (json{{"error", "this pairing question was already answered"}, {"code", "pairdone"}}));
  EXPECT_EQ(bodyOf(e.hello(kMoz))["status"], "pending");
}

TEST(ExtPairing, FiveWaitingAtMost) {
  ExtEnv e;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(bodyOf(e.hello("moz-extension://waiting-" + std::to_string(i)))["status"], "pending");
  // The sixth origin is turned away, not queued, so the state still lists five. It has to ask
  // again later.
  EXPECT_EQ(bodyOf(e.hello("moz-extension://sixth"))["status"], "busy");
  EXPECT_EQ(bodyOf(e.hello("moz-extension://waiting-3"))["status"], "pending") << "one already waiting";
  EXPECT_EQ(e.state()["pairing"].size(), 5u);
  // Answering a question frees its place, whichever way the user decides, and the origin that was
  // turned away now gets in.
  e.decide("moz-extension://waiting-0", false);
  EXPECT_EQ(bodyOf(e.hello("moz-extension://sixth"))["status"], "pending");
}

TEST(ExtPairing, RevokedOriginPairsAgain) {
  ExtEnv e;
  e.hello(kOther);
  e.decide(kOther, true);
  std::string token = bodyOf(e.hello(kOther))["token"];
  ASSERT_EQ(e.call("POST", "/api/pairing/revoke", {{"origin", kOther}}, "", e.m().UIToken()).status, 200);
  auto refused = e.config(kOther, token, "1.0.3");
  EXPECT_EQ(refused.status, 401);
  // Revoking ends the token for each extension route tried here, not just for the configuration.
  // Nothing needs to listen on port 1, because the refusal comes before the address is used.
  EXPECT_EQ(e.call("POST", "/api/ext/capture", {{"url", "http://127.0.0.1:1/a.zip"}}, kOther, token).status, 401);
  // Saying hello again asks the user again; no token comes back by itself.
  auto again = bodyOf(e.hello(kOther));
  EXPECT_EQ(again["status"], "pending");
  EXPECT_FALSE(again.contains("token"));
}

// ---------------------------------------------------------------- configuration and the outdated notice

TEST(ExtConfig, AnswerFollowsTheSettings) {
  ExtEnv e;
  model::Settings s = *e.m().settings();
  s.Capture.MinKB = 250;
  s.Capture.Dialog = false;
  s.Capture.SkipHosts = {"example.org"};
  // Given as zip, iso and expected back as iso, zip: the answer lists the extensions in sorted
  // order, not in the order of the settings.
  s.Capture.Exts = std::vector<std::string>{"zip", "iso"};
  s.Language = "vi";
  ASSERT_FALSE(e.m().SetSettings(s));
  auto r = e.config("", e.m().UIToken(), "1.0.3");
  ASSERT_EQ(r.status, 200);
  // The whole body is compared, so adding, renaming or dropping a field fails here. The fields
  // enabled and media come from settings this test leaves alone.
  EXPECT_EQ(bodyOf(r), (json{{"version", "1.0.3"},
                            {"enabled", true},
                            {"exts", {"iso", "zip"}},
                            {"minKB", 250},
                            {"media", true},
                            {"dialog", false},
                            {"skipHosts", {"example.org"}},
                            {"language", "vi"}}));
}

TEST(ExtConfig, OutdatedExtensionNotice) {
  ExtEnv e;
  std::string token = bodyOf(e.ownHello())["token"];
  EXPECT_FALSE(e.state().contains("extOld"));

  // An extension that can reload itself gets 120 s to do so.
  ASSERT_EQ(e.config(kOwn, token, "1.0.2").status, 200);
  EXPECT_FALSE(e.state().contains("extOld"));
  // Polled because the callback may run after the answer has gone out. Waiting for the first run
  // also keeps it from being mixed up with the second one below.
  EXPECT_TRUE(eventually([&] { return e.told.load() == 1; }, 5s)) << "the folder is rewritten";
  e.clock->advance(100s);
  e.config(kOwn, token, "1.0.2");
  EXPECT_TRUE(eventually([&] { return e.told.load() == 2; }, 5s)) << "told again after a minute";
  // The clock now stands at 121 s after the first report. The grace of 120 s runs from that first
  // report; had the one at 100 s restarted it, only 21 s would have passed and no notice would
  // show.
  e.clock->advance(21s);
  EXPECT_EQ(e.state()["extOld"], true);
  // Reporting a current version after the update clears it.
  e.config(kOwn, token, "1.0.3", "1.0.2");
  EXPECT_FALSE(e.state().contains("extOld"));

  // Too old to report a version: outdated at once; forgotten 150 s after
  // the last report.
  e.config(kOwn, token, "");
  EXPECT_EQ(e.state()["extOld"], true);
  // One second past the 150 s for which a report is remembered. An extension that has been removed
  // or switched off stops reporting, so its notice goes away by itself.
  e.clock->advance(151s);
  EXPECT_FALSE(e.state().contains("extOld"));

  // Newer and equal versions, a current one without "was", a version text
  // too long, and the interface's own token report nothing outdated.
  for (std::string v : {"1.0.10", "1.0.3.0", "2"}) e.config(kOwn, token, v);
  e.config(kOwn, token, std::string(33, '1'));
  // An empty version marks an extension as outdated at once, but the interface's token belongs to
  // no extension, so nothing is recorded for it.
  e.config("", e.m().UIToken(), "");
  EXPECT_FALSE(e.state().contains("extOld"));
}

TEST(ExtConfig, OutdatedOriginsAreCapped) {
  ExtEnv e;
  // 32 extensions that are about to reload themselves are tracked...
  for (int i = 0; i < 32; ++i) {
    std::string origin = "moz-extension://old-" + std::to_string(i);
    // The pairing is made directly in the manager. Through hello the limit of five waiting
    // questions would stop the loop at the sixth origin.
    e.config(origin, e.allowed(origin, "old"), "1.0.1");
  }
  EXPECT_FALSE(e.state().contains("extOld"));
  // ...a 33rd, which would count at once, is not.
  e.config(kMoz, e.allowed(kMoz, "older"), "");
  EXPECT_FALSE(e.state().contains("extOld"));
}

// ---------------------------------------------------------------- taking over a download

namespace {

// An already paired extension together with a file server to download from. Each test or case
// builds a fresh one, so settings, downloads and files do not carry over.
struct Captured {
  ExtEnv e;
  HttpTestServer srv;
  std::string token;
  explicit Captured(std::chrono::milliseconds watch = 0ms) : e(watch) { token = bodyOf(e.ownHello())["token"]; }
  api::Response capture(json body) { return e.call("POST", "/api/ext/capture", body, kOwn, token); }
};

}  // namespace

TEST(ExtCapture, TakenOverWithTheBrowsersDetails) {
  Captured c;
  // The capture names the same 300000 bytes, so the size check has both numbers and finds them
  // equal.
  auto data = Resource::pattern(300000);
  c.srv.add("/files/archive.zip", data).contentType("application/zip");
  auto r = c.capture({{"url", c.srv.url("/files/archive.zip")},
                      {"filename", "archive.zip"},
                      {"size", 300000},
                      {"mime", "application/zip"},
                      {"referrer", "http://pages.example/list"},
                      {"cookie", "sid=abc; lang=vi"},
                      {"userAgent", "TestBrowser/1.0"},
                      {"pageUrl", "http://pages.example/list"},
                      {"pageTitle", "The list"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  ASSERT_EQ(j["ok"], true) << r.body;
  std::string id = j["id"];
  EXPECT_EQ(j["dialog"], true);
  EXPECT_EQ(routeOf(j["dialogUrl"]), "dlg%2Fadd%2F" + id);
  auto d = c.e.m().Get(id);
  ASSERT_TRUE(d);
  // Pending means that the user has not confirmed yet, not that the download is waiting. The
  // transfer has already started and, as checked at the end, completes with nobody answering the
  // dialog.
  EXPECT_TRUE(d->Pending) << "waits for the add dialog";
  EXPECT_EQ(d->PageURL, "http://pages.example/list");
  EXPECT_EQ(d->Title, "The list");
  // The last request that reached the file server. Without the browser's cookie, referrer and user
  // agent, a site that ties downloads to a session could answer with something else.
  auto seen = c.srv.stats("/files/archive.zip").last;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Cookie"), "sid=abc; lang=vi");
  EXPECT_EQ(seen->header("Referer"), "http://pages.example/list");
  EXPECT_EQ(seen->header("User-Agent"), "TestBrowser/1.0");
  // It keeps running while the dialog is open and completes.
  ASSERT_TRUE(eventually([&] { return c.e.m().Get(id)->Status == model::status::Completed; }, 20s));
  EXPECT_TRUE(fileMatches(c.e.m().ViewOf(id)->Path, data));
}

TEST(ExtCapture, WithoutTheDialog) {
  struct Case {
    std::string name;
    // Each case turns the dialog off by one means alone: the extension asks for none while the
    // setting is on, or the setting is off while the extension asks for nothing special.
    bool noDialog, dialogSetting;
  } cases[] = {{"asked by the extension", true, true}, {"dialog setting off", false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Captured c;
    model::Settings s = *c.e.m().settings();
    s.Capture.Dialog = k.dialogSetting;
    ASSERT_FALSE(c.e.m().SetSettings(s));
    c.srv.add("/a.iso", Resource::pattern(5000));
    auto j = bodyOf(c.capture({{"url", c.srv.url("/a.iso")}, {"noDialog", k.noDialog}}));
    ASSERT_EQ(j["ok"], true) << j.dump();
    EXPECT_EQ(j["dialog"], false);
    EXPECT_FALSE(j.contains("dialogUrl"));
    EXPECT_FALSE(c.e.m().Get(j["id"].get<std::string>())->Pending) << "confirmed with the defaults";
  }
}

TEST(ExtCapture, RefusedAndLeavesNoTrace) {
  struct Case {
    std::string name;
    std::function<void(HttpTestServer&)> serve;
    json body;  // "$" in "url" is the server's base
    // Compared as a prefix because the text for a server error goes on with details after the
    // colon.
    std::string reasonPrefix;
  } cases[] = {
      {"login page for a zip",
       [](HttpTestServer& s) {
         // The server answers with success, so the status alone would pass. The mismatch between
         // the browser's application/zip and this content type is what gives it away.
         s.add("/get.zip", Resource::bytes("<html><form>log in</form></html>")).contentType("text/html; charset=utf-8");
       },
       {{"url", "$/get.zip"}, {"mime", "application/zip"}},
       "the server answered with a web page (login needed?)"},
      {"other size",
       [](HttpTestServer& s) { s.add("/b.bin", Resource::pattern(2000)); },
       {{"url", "$/b.bin"}, {"size", 1000}},
       "the server offers a different file to VTL"},
      {"server error",
       [](HttpTestServer& s) { s.add("/gone.zip", Resource::pattern(10)).fixedStatus(404); },
       {{"url", "$/gone.zip"}},
       "VTL could not open this download: "},
      {"not an address", [](HttpTestServer&) {}, {{"url", "no address here"}}, "the address is not valid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Captured c;
    k.serve(c.srv);
    json body = k.body;
    std::string url = body["url"];
    // The port is known once the server runs, so the table holds "$" and it is replaced here:
    // "$/b.bin" becomes the base followed by "/b.bin". "no address here" does not start with "$"
    // and goes in as it stands.
    if (url[0] == '$') body["url"] = c.srv.base() + url.substr(1);
    auto r = c.capture(body);
    // A capture that is refused is still a successful call. The extension learns from ok and
    // reason that the browser should keep the download.
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = bodyOf(r);
    EXPECT_EQ(j["ok"], false);
    std::string reason = j.value("reason", "");
    EXPECT_EQ(reason.rfind(k.reasonPrefix, 0), 0u) << reason;
    EXPECT_TRUE(c.e.m().List().empty()) << "removed from the list";
    // The entry is gone from the list as soon as the answer arrives, but its files may disappear a
    // little later, so the disk is polled.
    EXPECT_TRUE(eventually([&] { return filesIn(c.e.out.path()).empty(); }, 5s)) << "and from the disk";
  }
}

TEST(ExtCapture, SizesAreComparedOnlyWhenBothAreKnown) {
  // Zero stands for a size the browser does not know, so the server's 2000 bytes are accepted
  // without a comparison; with 2000 the two sizes agree.
  for (std::int64_t browserSize : {0, 2000}) {
    SCOPED_TRACE(browserSize);
    Captured c;
    c.srv.add("/c.bin", Resource::pattern(2000)).contentType("application/octet-stream");
    // The browser reports text/html while the server sends binary data, and the capture still
    // succeeds. The web page check works one way: it refuses a page where the browser expected a
    // file.
    auto j = bodyOf(c.capture({{"url", c.srv.url("/c.bin")}, {"size", browserSize}, {"mime", "text/html"}}));
    EXPECT_EQ(j["ok"], true) << j.dump();
  }
  // Both sides see a web page: that is what the user wanted.
  Captured c;
  c.srv.add("/page.html", Resource::bytes("<html></html>")).contentType("text/html");
  EXPECT_EQ(bodyOf(c.capture({{"url", c.srv.url("/page.html")}, {"mime", "text/html"}}))["ok"], true);
}

TEST(ExtCapture, DisabledTimeoutAndCanceled) {
  {
    Captured c;
    model::Settings s = *c.e.m().settings();
    s.Capture.Enabled = false;
    ASSERT_FALSE(c.e.m().SetSettings(s));
    c.srv.add("/a.zip", Resource::pattern(100));
    EXPECT_EQ(bodyOf(c.capture({{"url", c.srv.url("/a.zip")}})), (json{{"ok", false}, {"reason", "disabled"}}));
    EXPECT_TRUE(c.e.m().List().empty());
  }
  {
    // Still connecting when the watch ends.
    Captured c(300ms);
    c.srv.add("/slow.zip", Resource::pattern(100)).stallAfter(-1);
    EXPECT_EQ(bodyOf(c.capture({{"url", c.srv.url("/slow.zip")}})), (json{{"ok", false}, {"reason", "timeout"}}));
    EXPECT_TRUE(c.e.m().List().empty());
    // Releases the stalled request while the server is still alive; both go away at the end of
    // this block.
    c.srv.at("/slow.zip").release();
  }
  {
    // The browser gives up on its request while the watch runs.
    Captured c;
    c.srv.add("/slow.zip", Resource::pattern(100)).stallAfter(-1);
    auto req = c.e.request("POST", "/api/ext/capture", {{"url", c.srv.url("/slow.zip")}}, kOwn, c.token);
    req.ctx = base::Context::withCancel(base::Context::background());
    // Handle blocks this thread until it has an answer, so the cancel has to come from another
    // one. The check inside is not fatal: if the wait fails, cancel still runs and Handle is not
    // left waiting.
    std::thread giveUp([&c, ctx = req.ctx] {
      // Once the program has asked the server: the watch is running.
      EXPECT_TRUE(eventually([&] { return c.srv.stats("/slow.zip").requests > 0; }));
      ctx->cancel();
    });
    auto r = c.e.s().Handle(req);
    // The thread refers to c, so it has to end before the block does, and joining it keeps its
    // checks inside this test.
    giveUp.join();
    EXPECT_EQ(bodyOf(r), (json{{"ok", false}, {"reason", "canceled"}}));
    EXPECT_TRUE(c.e.m().List().empty());
    c.srv.at("/slow.zip").release();
  }
}

// ---------------------------------------------------------------- the other calls

TEST(ExtCalls, AddKeepsOnlyKnownKinds) {
  Captured c;
  c.srv.add("/v.bin", Resource::pattern(1000));
  struct Case {
    // Kinds that are not known, including an empty one, fall back to http instead of being
    // refused: "ftp" is a scheme here, not a kind.
    std::string kind, want;
  } cases[] = {{"ytdlp", "ytdlp"}, {"hls", "hls"}, {"ftp", "http"}, {"", "http"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    auto r = c.e.call("POST", "/api/ext/add", {{"url", c.srv.url("/v.bin")}, {"kind", k.kind}, {"noDialog", true}},
                      kOwn, c.token);
    auto j = bodyOf(r);
    ASSERT_EQ(j["ok"], true) << r.body;
    EXPECT_EQ(j["dialog"], false);
    std::string id = j["id"];
    EXPECT_EQ(c.e.m().Get(id)->Kind, k.want);
    // The next case adds the same address again, so this entry is removed first to keep the cases
    // independent.
    c.e.m().Remove(id, true);
  }
  auto withDialog = bodyOf(c.e.call("POST", "/api/ext/add", {{"url", c.srv.url("/v.bin")}}, kOwn, c.token));
  EXPECT_EQ(routeOf(withDialog["dialogUrl"]), "dlg%2Fadd%2F" + withDialog["id"].get<std::string>());
  auto bad = c.e.call("POST", "/api/ext/add", {{"url", "gopher://example.org/x"}}, kOwn, c.token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bodyOf(bad)["error"], "addresses starting with \"gopher://\" are not supported");
}

TEST(ExtCalls, LinksBecomeABatch) {
  ExtEnv e;
  std::string ui = e.m().UIToken();
  // Four of the eight survive, in their order. The first loses its blanks and then equals the
  // second, which is dropped. The upper-case address stays, because duplicates are compared as
  // exact text while the scheme is matched in any case. The mailto, empty and javascript entries
  // are not downloadable.
  json urls = {" http://a.example/1.zip ", "http://a.example/1.zip", "HTTP://A.EXAMPLE/1.zip", "ftp://f.example/x",
               "mailto:x@example.org", "", "javascript:void(0)", "https://b.example/2.iso"};
  auto r = e.call("POST", "/api/ext/links",
                  {{"urls", urls}, {"referrer", "http://a.example/"}, {"cookie", "c=1"}, {"userAgent", "UA"},
                   {"pageUrl", "http://a.example/"}, {"pageTitle", "Files"}},
                  "", ui);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string route = routeOf(bodyOf(r)["dialogUrl"]);
  ASSERT_EQ(route.rfind("dlg%2Fbatch%2F", 0), 0u) << route;
  std::string id = route.substr(std::string("dlg%2Fbatch%2F").size());
  auto batch = bodyOf(e.call("GET", "/api/batch/" + id, nullptr, "", ui));
  // The exact comparison also shows that the cookie and user agent sent with the links are not
  // given back to the window.
  EXPECT_EQ(batch, (json{{"urls", {"http://a.example/1.zip", "HTTP://A.EXAMPLE/1.zip", "ftp://f.example/x",
                                   "https://b.example/2.iso"}},
                         {"referrer", "http://a.example/"},
                         {"title", "Files"},
                         {"pageUrl", "http://a.example/"}}));

  auto none = e.call("POST", "/api/ext/links", {{"urls", {"mailto:x@example.org", " "}}}, "", ui);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(bodyOf(none)["error"], "no downloadable links on this page");

  json many = json::array();
  // All 5003 addresses differ, so none is lost as a duplicate and the 5000 that remain come from
  // the limit. The surplus is cut without an error.
  for (int i = 0; i < 5003; ++i) many.push_back("http://a.example/" + std::to_string(i));
  auto big = bodyOf(e.call("POST", "/api/ext/links", {{"urls", many}}, "", ui));
  std::string bigRoute = routeOf(big["dialogUrl"]);
  auto stored = bodyOf(e.call("GET", "/api/batch/" + bigRoute.substr(std::string("dlg%2Fbatch%2F").size()), nullptr, "", ui));
  EXPECT_EQ(stored["urls"].size(), 5000u);
}

TEST(ExtCalls, MediaKeepsFortyItems) {
  ExtEnv e;
  json items = json::array();
  for (int i = 0; i < 41; ++i)
    items.push_back({{"url", "http://m.example/" + std::to_string(i) + ".mp4"}, {"type", "file"}, {"size", 400000}});
  // A plain string among the objects must not make the request fail. With it there are 42 entries,
  // of which the first 40 come back.
  items.push_back("not an item");
  auto r = e.call("POST", "/api/ext/media", {{"items", items}}, "", e.m().UIToken());
  ASSERT_EQ(r.status, 200);
  auto j = bodyOf(r);
  ASSERT_EQ(j["items"].size(), 40u);
  EXPECT_EQ(j["items"][0], items[0]) << "other items come back unchanged";
  EXPECT_EQ(j["items"][39]["url"], "http://m.example/39.mp4");
  EXPECT_TRUE(j["tools"].is_array());
}

TEST(ExtCalls, VideoDialogAddress) {
  ExtEnv e;
  std::string ui = e.m().UIToken();
  auto video = [&](const json& body) { return e.call("POST", "/api/ext/video", body, "", ui); };
  // "https://v.example/watch?v=1" and "https://frame.example/e/1" in URL-safe base64 without padding.
  const std::string page = "aHR0cHM6Ly92LmV4YW1wbGUvd2F0Y2g_dj0x";
  const std::string frame = "aHR0cHM6Ly9mcmFtZS5leGFtcGxlL2UvMQ";
  // A second address is added to the route when it is a web address different from the page. One
  // that is equal, not http or https, or too long (4122 characters here) is dropped and the dialog
  // opens for the page alone, whereas an unusable page address is refused with 400.
  struct Case {
    json body;
    std::string route;
  } cases[] = {
      {{{"pageUrl", " https://v.example/watch?v=1 "}}, "dlg/video/" + page},
      {{{"pageUrl", "https://v.example/watch?v=1"}, {"altUrl", "https://frame.example/e/1"}},
       "dlg/video/" + page + "/" + frame},
      {{{"pageUrl", "https://v.example/watch?v=1"}, {"altUrl", "https://v.example/watch?v=1"}}, "dlg/video/" + page},
      {{{"pageUrl", "https://v.example/watch?v=1"}, {"altUrl", "ftp://frame.example/e/1"}}, "dlg/video/" + page},
      {{{"pageUrl", "https://v.example/watch?v=1"}, {"altUrl", "https://frame.example/" + std::string(4100, 'x')}},
       "dlg/video/" + page},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters so that the case with the very long address does not flood the output.
    SCOPED_TRACE(c.body.dump().substr(0, 120));
    auto r = video(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(routeOf(bodyOf(r)["dialogUrl"]), api::queryEscape(c.route));
  }
  for (json bad : {json{{"pageUrl", "chrome://newtab/"}}, json{{"pageUrl", ""}},
                   json{{"pageUrl", "https://v.example/" + std::string(4090, 'x')}}}) {
    auto r = video(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(bodyOf(r)["error"], "this page has no web address");
  }
}

TEST(ExtCalls, ShowOpensTheMainWindow) {
  ExtEnv e;
  std::string token = bodyOf(e.ownHello())["token"];
  // The extension's own token is enough, and no body is needed. No main window has polled here, so
  // a new one opens.
  EXPECT_EQ(e.call("POST", "/api/ext/show", nullptr, kOwn, token).status, 200);
  EXPECT_EQ(e.windows(), (std::vector<std::string>{"main 1180x720"}));
}

// ---------------------------------------------------------------- what a dialog's code buys

namespace {

// The code in a window address ("...#c=CODE&r=...").
std::string codeOf(const std::string& url) {
  // The code has a fixed length of 32 characters, so it ends before "&r=" without searching for
  // it. It sits in the fragment, which browsers do not send to the server with the page request.
  auto at = url.find("#c=");
  return at == std::string::npos ? "" : url.substr(at + 3, 32);
}

}  // namespace

TEST(ExtDialogs, ACodeHandedToTheExtensionReachesItsDialogOnly) {
  Captured c;
  c.srv.add("/a.zip", Resource::pattern(2000));
  c.srv.add("/b.zip", Resource::pattern(2000));
  // A download of the interface's own, which no dialog of the extension may touch.
  manager::AddRequest mine;
  // Added directly through the manager, so it belongs to no dialog. Its ID is the "foreign" one
  // tried against each route below.
  mine.URL = c.srv.url("/b.zip");
  auto other = c.e.m().Add(mine);
  ASSERT_TRUE(other);
  const std::string foreign = other->d.ID;
  // The folder picker answers at once.
  ::setenv("VTL_PICKER_CMD", "/bin/false", 1);

  // Each extension route that answers with a dialog address, and the
  // interface routes that dialog may call ("{id}" its own download).
  struct Case {
    const char* route;
    json body;
    // In the labels "own" or "foreign" takes the place of {id}. No set contains a "foreign" label,
    // so a dialog that reaches the other download fails the comparison.
    std::set<std::string> reach;  // "hName" or "hName {id}" or "hAction {id} action"
  } cases[] = {
      {"/api/ext/capture", {{"url", c.srv.url("/a.zip")}},
       {"hAbout", "hGetSettings", "hFsPick", "hFsPickCancel", "hProbe", "hDetail own",
        "hAction own confirm", "hAction own remove", "hAction own pause", "hAction own start", "hAction own restart",
        "hAction own reveal", "hAction own update"}},
      {"/api/ext/add", {{"url", c.srv.url("/a.zip")}},
       {"hAbout", "hGetSettings", "hFsPick", "hFsPickCancel", "hProbe", "hDetail own",
        "hAction own confirm", "hAction own remove", "hAction own pause", "hAction own start", "hAction own restart",
        "hAction own reveal", "hAction own update"}},
      {"/api/ext/links", {{"urls", {c.srv.url("/a.zip")}}},
       {"hAbout", "hGetSettings", "hFsPick", "hFsPickCancel", "hBatchGet own", "hBatchExpand",
        "hBatchAdd"}},
      {"/api/ext/video", {{"pageUrl", "https://example.com/watch"}},
       {"hAbout", "hGetSettings", "hFsPick", "hFsPickCancel", "hProbe", "hTools",
        "hToolInstall", "hAdd"}},
  };
  // "open" is tried although no set contains it, so it must be refused. The calls are really made,
  // and remove comes before pause, start and the rest, which may then meet a download that is
  // gone; they still count as reached, since anything but 401 does.
  const char* actions[] = {"confirm", "remove", "pause", "start", "restart", "open", "reveal", "update"};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.route);
    auto handed = bodyOf(c.e.call("POST", cs.route, cs.body, kOwn, c.token));
    ASSERT_TRUE(handed.contains("dialogUrl")) << handed.dump();
    std::string url = handed["dialogUrl"];
    std::string own = handed.contains("id") ? handed["id"].get<std::string>() : "";
    // Links and video answer without a download ID, so the last part of the route is used:
    // "dlg%2Fbatch%2FID" gives "ID". For a video that part is the encoded page address, which
    // names no download, so its set has no "own" entries.
    if (own.empty()) {
      auto r = routeOf(url);  // dlg%2Fbatch%2FID
      own = r.substr(r.rfind("%2F") + 3);
    }
    // Sent with neither origin nor token: the code from the address is what the window trades for
    // its own token.
    auto ex = c.e.call("POST", "/api/auth/exchange", {{"code", codeOf(url)}});
    ASSERT_EQ(ex.status, 200) << ex.body;
    auto got = bodyOf(ex);
    EXPECT_EQ(got["scope"], "dialog");
    const std::string token = got["token"];
    EXPECT_NE(token, c.e.m().UIToken()) << "never the interface token";

    std::set<std::string> reached;
    // Walks the program's real route table, so a route added later is tried here without changing
    // the test, and one that a dialog can reach unexpectedly shows up as an extra label.
    for (const api::Route& r : api::routeTable()) {
      // Open routes answer callers without a token too, so they would say nothing about what this
      // token allows.
      if (r.level == api::levelOpen) continue;
      std::string pattern = r.pattern;
      std::vector<std::pair<std::string, std::string>> tries;  // label, path
      if (pattern.find("{action}") != std::string::npos) {
        for (const char* a : actions)
          for (auto [who, id] : {std::pair<std::string, std::string>{"own", own}, {"foreign", foreign}}) {
            std::string p = pattern;
            // The 4 and 8 are the lengths of "{id}" and "{action}". Each placeholder is searched
            // for just before it is replaced, because putting in the ID shifts what follows it.
            p.replace(p.find("{id}"), 4, id);
            p.replace(p.find("{action}"), 8, a);
            tries.emplace_back(std::string(r.name) + " " + who + " " + a, p);
          }
      } else if (pattern.find("{id}") != std::string::npos) {
        for (auto [who, id] : {std::pair<std::string, std::string>{"own", own}, {"foreign", foreign}}) {
          std::string p = pattern;
          p.replace(p.find("{id}"), 4, id);
          tries.emplace_back(std::string(r.name) + " " + who, p);
        }
      } else {
        tries.emplace_back(r.name, pattern);
      }
      for (const auto& [label, path] : tries) {
        auto res = c.e.call(r.method, path, std::string(r.method) == "GET" ? json(nullptr) : json::object(), "", token);
        // 401 means that the token has no access to the route. Other answers, such as 400 for the
        // empty body or 403 for its content, mean that the call got past that check.
        if (res.status != 401) reached.insert(label);
      }
    }
    // Equality works both ways: a route the dialog should not reach fails the test, and so does
    // one it needs and cannot reach.
    EXPECT_EQ(reached, cs.reach);
  }
  ::unsetenv("VTL_PICKER_CMD");
  EXPECT_TRUE(c.e.m().Get(foreign)) << "the interface's download is untouched";
}

TEST(ExtDialogs, TheDialogTokenDoesWhatItsWindowNeedsAndExpires) {
  Captured c;
  c.srv.add("/a.zip", Resource::pattern(2000));
  auto handed = bodyOf(c.e.call("POST", "/api/ext/add", {{"url", c.srv.url("/a.zip")}}, kOwn, c.token));
  std::string id = handed["id"];
  std::string token = bodyOf(c.e.call("POST", "/api/auth/exchange", {{"code", codeOf(handed["dialogUrl"])}}))["token"];
  // The window probes its own address only, and changes only the speed limit.
  EXPECT_EQ(c.e.call("POST", "/api/probe", {{"url", "http://127.0.0.1:1/x.m3u8"}, {"kind", "hls"}}, "", token).status,
            403);
  // The route itself is open to the dialog, but the fields are checked: openDone and dir give 403
  // and the speed limit alone goes through. A 401 would mean that the route was closed altogether.
  EXPECT_EQ(c.e.call("POST", "/api/downloads/" + id + "/update", {{"openDone", true}}, "", token).status, 403);
  EXPECT_EQ(c.e.call("POST", "/api/downloads/" + id + "/update", {{"dir", "/tmp"}}, "", token).status, 403);
  EXPECT_EQ(c.e.call("POST", "/api/downloads/" + id + "/update", {{"limit", 4096}}, "", token).status, 200);
  EXPECT_EQ(c.e.call("POST", "/api/downloads/" + id + "/confirm", json::object(), "", token).status, 200);
  // From the extension's own origin it is refused like any level 2 call.
  EXPECT_EQ(c.e.call("GET", "/api/downloads/" + id, nullptr, kOwn, token).status, 403);

  // A video dialog adds its own video only, and follows the download it added.
  auto video = bodyOf(c.e.call("POST", "/api/ext/video", {{"pageUrl", c.srv.url("/a.zip")}}, kOwn, c.token));
  std::string vt = bodyOf(c.e.call("POST", "/api/auth/exchange", {{"code", codeOf(video["dialogUrl"])}}))["token"];
  // The token is bound to the page address the dialog was opened for. Adding /b.zip is refused,
  // while /a.zip, the address given to the video call, is accepted below.
  EXPECT_EQ(c.e.call("POST", "/api/downloads", {{"url", c.srv.url("/b.zip")}}, "", vt).status, 403);
  auto added = c.e.call("POST", "/api/downloads", {{"url", c.srv.url("/a.zip")}, {"dir", c.e.out.path()}}, "", vt);
  ASSERT_EQ(added.status, 200) << added.body;
  std::string newID = bodyOf(added)["download"]["id"];
  // Adding the download gives this token access to its ID. The earlier download made through the
  // add dialog stays out of reach, although the same extension asked for it.
  EXPECT_EQ(c.e.call("GET", "/api/downloads/" + newID, nullptr, "", vt).status, 200);
  EXPECT_EQ(c.e.call("GET", "/api/downloads/" + id, nullptr, "", vt).status, 401) << "not its download";

  // Unused for 15 minutes: gone.
  c.e.clock->advance(14min);
  EXPECT_EQ(c.e.call("GET", "/api/downloads/" + id, nullptr, "", token).status, 200);
  c.e.clock->advance(16min);
  EXPECT_EQ(c.e.call("GET", "/api/downloads/" + id, nullptr, "", token).status, 401);
}
