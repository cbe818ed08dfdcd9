// The interface's endpoints through real sockets with a real manager: a
// download added over the API is watched to its end through the change
// lists, actions reach the manager, and settings never leak a password.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "support/api_env.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/saved_state.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A whole running service per test: the manager and its server run inside this process, Serve()
// runs on its own thread, and call() talks to it over a loopback socket while tests also look
// straight into env->m and env->s. The member order carries the lifetimes: members are destroyed
// in reverse, so env goes before the two folders it works in.
struct Live {
  TempDir home;
  TempDir out;
  std::unique_ptr<ApiEnv> env;
  std::future<base::Error> served;
  std::string token;

  // The environment is changed before ApiEnv is built, so anything that looks up the home or
  // config folder during construction already finds the temporary one. The change is process-wide,
  // and the next Live overwrites it with its own folder.
  Live() {
    // Stored passwords are sealed with a per-user key: keep it off the real home.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    env = std::make_unique<ApiEnv>([](api::Options& o) { o.NoWindows = true; });
    // The task holds its own copy of env->s. The future is kept because the destructor of one
    // returned by std::async blocks until the task ends; a discarded one would hang the
    // constructor here until the server stopped.
    if (env->s) served = std::async(std::launch::async, [s = env->s] { return s->Serve(); });
    token = env->m->UIToken();
  }
  ~Live() {
    // Close comes before the wait: Serve() has to return for the future to become ready, so the
    // other order would block for good.
    if (env->s) env->s->Close();
    if (served.valid()) served.wait();
  }

  struct Answer {
    int status = 0;
    json body;
    std::string raw;
  };
  // Sends one request with the UI token on a fresh connection. A null body goes out as empty text,
  // GET ignores the body, and any method other than GET or PUT is sent as POST.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client c("127.0.0.1", env->s->Port());
    c.set_read_timeout(10, 0);
    httplib::Headers h{{"X-VTL-Token", token}};
    std::string text = body.is_null() ? "" : body.dump();
    httplib::Result r = method == "GET"   ? c.Get(path, h)
                        : method == "PUT" ? c.Put(path, h, text, "application/json")
                                          : c.Post(path, h, text, "application/json");
    Answer a;
    // Without an HTTP answer (refused, timed out) the status stays 0 and the body null, so a
    // status check fails instead of a null result being dereferenced.
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    // The false turns parse exceptions off: an answer that isn't JSON gives a discarded value, and
    // raw still holds the text for the failure message.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  std::string add(const std::string& url, bool start) {
    auto a = call("POST", "/api/downloads", {{"url", url}, {"dir", out.path()}, {"start", start}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["download"].value("id", "");
  }
  // Polls the state from since until pred holds for some answer (bounded).
  json pollUntil(std::uint64_t since, const std::function<bool(const json&)>& pred) {
    // since stays the same for every poll, so each answer covers the whole span after it, not just
    // what is new since the last poll. The predicate sees only answers with status 200, and the
    // one that satisfied it is returned, so its rev and items belong together.
    json got;
    bool reached = eventually(
        [&] {
          auto a = call("GET", "/api/state?since=" + std::to_string(since));
          got = a.body;
          return a.status == 200 && pred(a.body);
        },
        20s, 10ms);
    if (reached) return got;
    ADD_FAILURE() << "state never reached";
    return json::object();
  }
  // An unknown id gives an empty string, since the error answer has no status field; it does not
  // fail the test by itself.
  std::string statusOf(const std::string& id) { return call("GET", "/api/downloads/" + id).body.value("status", ""); }
};

// The pointer leads into state, so state must outlive it and stay unmodified; don't pass a
// temporary and keep the result. state must have an "items" key, because the const operator[] does
// not insert a missing one.
const json* itemOf(const json& state, const std::string& id) {
  for (const auto& it : state["items"])
    if (it.value("id", "") == id) return &it;
  return nullptr;
}

// Follows one revision chain: a full state gives rev, the list after rev gives rev2, and the list
// after rev2 shows the removal. Each number comes from the answer just checked, so no change can
// slip between two lists.
TEST(ApiEndpoints, AddAndWatchThroughChangeLists) {
  HttpTestServer web;
  web.add("/a.bin", Resource::pattern(300 << 10));
  web.add("/b.bin", Resource::pattern(1000));
  Live l;

  // A since that isn't a number is answered with the full state, not with an error.
  auto first = l.call("GET", "/api/state?since=abc");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body["full"].get<bool>());
  EXPECT_TRUE(first.body.contains("now"));
  for (const char* k : {"pairing", "shutdown", "extOld"}) EXPECT_FALSE(first.body.contains(k)) << k;

  std::string a = l.add(web.url("/a.bin"), true);
  ASSERT_FALSE(a.empty());
  auto done = l.pollUntil(0, [&](const json& s) {
    const json* it = itemOf(s, a);
    return it && it->value("status", "") == "completed";
  });
  EXPECT_TRUE(done["full"].get<bool>());
  // Taken from the very answer that showed the download completed. The check below that it is
  // missing from the next list therefore also requires that nothing touches its record after
  // completion.
  std::uint64_t rev = done["rev"].get<std::uint64_t>();
  std::string path = itemOf(done, a)->value("path", "");
  EXPECT_TRUE(fileMatches(path, Resource::pattern(300 << 10)));

  // A second address: only the new record is listed after rev.
  auto dup = l.call("POST", "/api/downloads", {{"url", "  " + web.url("/a.bin") + " "}, {"dir", l.out.path()}});
  ASSERT_EQ(dup.status, 200) << dup.raw;
  // The address was sent with blanks around it, so finding the first download's id here shows they
  // are trimmed before the comparison.
  EXPECT_EQ(dup.body["duplicates"], json::array({a}));
  std::string b = l.add(web.url("/b.bin"), false);
  // Asks only that the key is present, not what it lists.
  EXPECT_EQ(l.call("POST", "/api/downloads", {{"url", web.url("/b.bin") + "?x"}}).body.count("duplicates"), 1u);
  auto changed = l.call("GET", "/api/state?since=" + std::to_string(rev)).body;
  EXPECT_FALSE(changed["full"].get<bool>());
  EXPECT_EQ(itemOf(changed, a), nullptr);
  EXPECT_NE(itemOf(changed, b), nullptr);

  // A removal shows as a tombstone.
  std::uint64_t rev2 = changed["rev"].get<std::uint64_t>();
  ASSERT_EQ(l.call("POST", "/api/downloads/" + a + "/remove", {{"deleteFile", true}}).status, 200);
  auto gone = l.call("GET", "/api/state?since=" + std::to_string(rev2)).body;
  EXPECT_EQ(gone["removed"], json::array({a}));
  EXPECT_EQ(itemOf(gone, a), nullptr);
  // Checked without polling: the file has to be gone by the time the removal has been answered.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The add dialog's discard ("pendingOnly") removes a download with its files
// only while it waits for the dialog's decision; once confirmed, a late or
// stale discard is refused and the finished file stays.
TEST(ApiEndpoints, AddDialogDiscardsOnlyWhatIsStillPending) {
  HttpTestServer web;
  web.add("/p.bin", Resource::pattern(64 << 10, 1));
  web.add("/q.bin", Resource::pattern(64 << 10, 2));
  Live l;
  // No "start" is sent, yet the tests below wait for completion before any confirm: a pending
  // download already transfers while the dialog is open.
  auto addPending = [&](const std::string& path) {
    auto a = l.call("POST", "/api/downloads", {{"url", web.url(path)}, {"dir", l.out.path()}, {"pending", true}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["download"].value("id", "");
  };
  json discard = {{"deleteFile", true}, {"pendingOnly", true}};

  std::string kept = addPending("/p.bin");
  ASSERT_TRUE(eventually([&] { return l.statusOf(kept) == "completed"; }));
  ASSERT_EQ(l.call("POST", "/api/downloads/" + kept + "/confirm", json::object()).status, 200);
  // The same body that succeeds for the pending download below gets a 409 here, so confirming is
  // what makes the difference, not completion: the third download is completed too and can still
  // be discarded.
  auto refused = l.call("POST", "/api/downloads/" + kept + "/remove", discard);
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(l.statusOf(kept), "completed");
  EXPECT_TRUE(fileMatches(l.out.file("p.bin"), Resource::pattern(64 << 10, 1)));

  // There is no wait for completion, so the discard may arrive at any stage of the transfer. That
  // is why both the final name and the .vtlpart name are checked, and why the files get time to
  // disappear although the record is gone at once.
  std::string dropped = addPending("/q.bin");
  ASSERT_EQ(l.call("POST", "/api/downloads/" + dropped + "/remove", discard).status, 200);
  EXPECT_EQ(l.call("GET", "/api/downloads/" + dropped).status, 404);
  ASSERT_TRUE(eventually([&] {
    return !std::filesystem::exists(l.out.file("q.bin")) && !std::filesystem::exists(l.out.file("q.bin.vtlpart"));
  }));

  // Completed while its dialog waited: discarded without deleteFile, the
  // saved file stays.
  web.add("/r.bin", Resource::pattern(64 << 10, 3));
  std::string done = addPending("/r.bin");
  ASSERT_TRUE(eventually([&] { return l.statusOf(done) == "completed"; }));
  ASSERT_EQ(l.call("POST", "/api/downloads/" + done + "/remove", {{"deleteFile", false}, {"pendingOnly", true}}).status,
            200);
  EXPECT_EQ(l.call("GET", "/api/downloads/" + done).status, 404);
  EXPECT_TRUE(fileMatches(l.out.file("r.bin"), Resource::pattern(64 << 10, 3)));
}

// Runs one slow download through pause, start, update and bulk removal, with the error answers
// checked in between while it still exists.
TEST(ApiEndpoints, PauseStartRemoveAndErrors) {
  HttpTestServer web;
  // 8 MiB at 256 KiB per second is 32 seconds for a single stream, so the download is still
  // unfinished when it is paused and when "open" is tried.
  web.add("/slow.bin", Resource::pattern(8 << 20)).bytesPerSecond(256 << 10);
  Live l;
  std::string id = l.add(web.url("/slow.bin"), true);
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(l.call("POST", "/api/downloads/" + id + "/pause").status, 200);
  // Read once, without polling: pause has taken effect when its answer arrives.
  EXPECT_EQ(l.statusOf(id), "paused");
  auto open = l.call("POST", "/api/downloads/" + id + "/open");
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(open.body["error"], "the download is not complete yet");

  ASSERT_EQ(l.call("POST", "/api/downloads/" + id + "/start").status, 200);
  // Only "not paused" is asked, since the download may be in one of several states right after the
  // start.
  EXPECT_NE(l.statusOf(id), "paused");

  auto upd = l.call("POST", "/api/downloads/" + id + "/update", {{"desc", "note"}});
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["desc"], "note");

  // Three of the four cases share a status with two different meanings, so the error text is
  // compared too: a known download with an unknown action differs from an unknown download with a
  // known action.
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/downloads/" + id + "/fly", 404, "unknown action"},
      {"POST", "/api/downloads/nope/pause", 404, "not found"},
      {"GET", "/api/downloads/nope", 404, "not found"},
      {"POST", "/api/queues/main/jump", 404, "unknown action"},
  };
  for (const auto& c : cases) {
    auto a = l.call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.path;
  }

  std::string other = l.add(web.url("/slow.bin"), false);
  auto bulk = l.call("POST", "/api/bulk", {{"ids", {id, "nope", other}}, {"action", "remove"}, {"deleteFile", true}});
  ASSERT_EQ(bulk.status, 200);
  // One bad id among three neither stops the others nor changes the 200: two removed, one failed,
  // and the error text comes from the failure. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(bulk.body, (json{{"done", 2}, {"failed", 1}, {"error", "download not found"}}));
  EXPECT_EQ(l.call("GET", "/api/downloads/" + id).status, 404);
  EXPECT_EQ(l.call("POST", "/api/bulk", {{"ids", {"x"}}, {"action", "fly"}}).status, 400);
  // With no ids the unknown action is not reported; the answer simply counts nothing done.
  EXPECT_EQ(l.call("POST", "/api/bulk", {{"ids", json::array()}, {"action", "fly"}}).body["done"], 0);
}

TEST(ApiEndpoints, SettingsNeverShowPasswords) {
  Live l;
  auto got = l.call("GET", "/api/settings");
  ASSERT_EQ(got.status, 200);
  for (const char* k : {"settings", "rev", "defaultExts", "defaultUA"}) EXPECT_TRUE(got.body.contains(k)) << k;
  // Starts from the settings as served and changes two entries, the way a client that sends the
  // whole object back would.
  json s = got.body["settings"];
  s["proxy"] = {{"mode", "manual"}, {"url", "http://127.0.0.1:3128"}, {"user", "u"}, {"pass", "s3cret-proxy"}};
  // The explicit json::array keeps this a list holding one login object; bare nested braces could
  // be read as an object or as a deeper array.
  s["siteLogins"] = json::array({{{"host", "example.com"}, {"user", "me"}, {"pass", "s3cret-site"}}});
  auto put = l.call("PUT", "/api/settings", s);
  ASSERT_EQ(put.status, 200) << put.raw;
  auto again = l.call("GET", "/api/settings");
  // Both the answer to the save and a later read are searched as raw text, so a password would be
  // found under any key. hasPass is all that tells a client one is stored.
  for (const auto* a : {&put, &again}) {
    EXPECT_EQ(a->raw.find("s3cret"), std::string::npos) << a->raw;
    EXPECT_TRUE(a->body["settings"]["proxy"]["hasPass"].get<bool>());
    EXPECT_TRUE(a->body["settings"]["siteLogins"][0]["hasPass"].get<bool>());
  }
  // Read from the manager itself: the password was really kept and is hidden only in the answers.
  EXPECT_EQ(l.env->m->settings()->Proxy.Pass, "s3cret-proxy");
  EXPECT_GT(put.body["rev"].get<std::uint64_t>(), got.body["rev"].get<std::uint64_t>());
  EXPECT_EQ(l.call("PUT", "/api/settings", nullptr).status, 200);

  // The order counts: the refused values come first and 500 is the last accepted one, so the limit
  // read after the loop has to be 500.
  struct Limit {
    json kb;
    int status;
  } limits[] = {{-1, 400}, {10000001, 400}, {0, 200}, {500, 200}};
  for (const auto& c : limits) {
    auto a = l.call("POST", "/api/limit", {{"on", true}, {"kb", c.kb}});
    EXPECT_EQ(a.status, c.status) << c.kb;
    if (c.status == 400) {
      EXPECT_EQ(a.body["error"], "invalid limit");
    }
  }
  EXPECT_EQ(l.env->m->settings()->SpeedLimitKB, 500);
  EXPECT_EQ(l.call("GET", "/api/stats?days=367").status, 200);
  auto about = l.call("GET", "/api/about");
  EXPECT_EQ(about.body["port"], l.env->s->Port());
  EXPECT_EQ(about.body["langChosen"], false);
}

}  // namespace

// A program the settings name is one nobody else can change, and naming it
// is logged; a refused one changes nothing.
TEST(ApiEndpoints, SettingsNameOnlyProgramsNobodyElseCanChange) {
  Live l;
  TempDir tools;
  ::chmod(tools.path().c_str(), 0755);
  // Both programs have the same content and sit in a folder only its owner can write to, so the
  // file mode alone decides: 0755 is accepted, 0777 refused. chmod sets these modes exactly,
  // whatever the umask.
  std::string good = tools.file("yt-dlp"), open = tools.file("open-yt-dlp");
  for (const auto& p : {good, open}) spit(p, "#!/bin/sh\necho 2025.01.01\n");
  ::chmod(good.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  json s = l.call("GET", "/api/settings").body["settings"];
  auto rev = l.env->m->SettingsRev();

  for (const auto& [key, path] : {std::pair<std::string, std::string>{"ytdlpPath", open}, {"ffmpegPath", open}}) {
    SCOPED_TRACE(key);
    // A fresh copy for each key, so one refused path can't be the reason the next save is refused.
    json bad = s;
    bad[key] = path;
    auto refused = l.call("PUT", "/api/settings", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["code"], "unsafetool");
    EXPECT_NE(refused.body["error"].get<std::string>().find("can be changed by other users"), std::string::npos)
        << refused.raw;
    EXPECT_EQ(l.env->m->SettingsRev(), rev) << "nothing changed";
  }
  EXPECT_EQ(l.env->m->settings()->YtDlpPath, "");

  json fine = s;
  fine["ytdlpPath"] = good;
  ASSERT_EQ(l.call("PUT", "/api/settings", fine).status, 200);
  EXPECT_EQ(l.env->m->settings()->YtDlpPath, good);
  auto log = l.env->logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "settings: the yt-dlp program is now " + good), log.end());
  // Saving the same again logs nothing new; clearing it is logged.
  ASSERT_EQ(l.call("PUT", "/api/settings", fine).status, 200);
  fine["ytdlpPath"] = "";
  ASSERT_EQ(l.call("PUT", "/api/settings", fine).status, 200);
  log = l.env->logged();
  // Three accepted saves give two lines: one for naming the program, none for the repeat, one for
  // clearing it. The refused saves above must not have logged under this prefix either.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& x) { return x.rfind("settings: ", 0) == 0; }), 2);
  EXPECT_EQ(log.back(), "settings: no yt-dlp program named any more");
}

// A manual proxy whose address cannot be read is refused when saved: the
// tools that take the address themselves would go direct.
TEST(ApiEndpoints, UnreadableProxyAddressesAreRefusedWhenSaved) {
  Live l;
  json s = l.call("GET", "/api/settings").body["settings"];
  auto rev = l.env->m->SettingsRev();
  // One defect each: no host, a scheme that isn't accepted, a blank inside the host, and an IPv6
  // bracket that is never closed.
  for (const char* bad : {"http://:3128", "gopher://host:70", "http://exa mple:80", "http://[::1"}) {
    SCOPED_TRACE(bad);
    json put = s;
    put["proxy"] = {{"mode", "manual"}, {"url", bad}};
    auto r = l.call("PUT", "/api/settings", put);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["code"], "badproxy") << r.raw;
    EXPECT_EQ(l.env->m->SettingsRev(), rev);
  }
  // An address without a scheme is accepted too. The check after the loop reads the last entry, so
  // keep the order.
  for (const char* good : {"127.0.0.1:3128", "socks5://proxy.example:1080", ""}) {
    SCOPED_TRACE(good);
    json put = s;
    put["proxy"] = {{"mode", "manual"}, {"url", good}};
    EXPECT_EQ(l.call("PUT", "/api/settings", put).status, 200);
  }
  EXPECT_EQ(l.env->m->settings()->Proxy.URL, "");
}

// A stored link list lends its cookie, user agent and referrer to the
// addresses added from it; a bad address fails alone; without "start" and a
// queue the downloads wait in the main queue.
TEST(ApiEndpoints, BatchAddUsesTheStoredListAndCountsFailures) {
  HttpTestServer web;
  web.add("/p1.bin", Resource::pattern(4000, 1));
  web.add("/p2.bin", Resource::pattern(5000, 2));
  Live l;
  api::batchInfo info;
  info.URLs = {web.url("/p1.bin"), web.url("/p2.bin")};
  info.Cookie = "sid=batch1";
  info.UA = "BatchAgent/2";
  info.Referrer = "http://127.0.0.1:9/page.html";
  info.PageURL = "http://127.0.0.1:9/page.html";
  // The list is stored directly in the server; the returned id is what ties the request below to
  // its cookie, user agent and referrer.
  std::string bid = l.env->s->putBatch(info);

  auto started = l.call("POST", "/api/batch/add",
                        {{"urls", {web.url("/p1.bin"), "not an address", web.url("/p2.bin")}},
                         {"dir", l.out.path()},
                         {"start", true},
                         {"batch", bid}});
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body, (json{{"added", 2}, {"failed", 1}}));
  auto all = l.pollUntil(0, [&](const json& s) {
    int done = 0;
    // Each comparison adds 0 or 1. The bad address never completes, so two is the final count for
    // three addresses sent.
    for (const auto& it : s["items"]) done += it.value("status", "") == "completed";
    return done == 2;
  });
  for (const auto& it : all["items"]) {
    std::string name = it.value("fileName", "");
    EXPECT_TRUE(fileMatches(it.value("path", ""), Resource::pattern(name == "p1.bin" ? 4000 : 5000, name == "p1.bin" ? 1 : 2)))
        << name;
  }
  // Covers every request the server has seen so far, not just one per file. It has to run before
  // the next add, which names no stored list.
  for (const auto& req : web.requests()) {
    EXPECT_EQ(req.header("Cookie"), "sid=batch1") << req.path;
    EXPECT_EQ(req.header("User-Agent"), "BatchAgent/2") << req.path;
    EXPECT_EQ(req.header("Referer"), "http://127.0.0.1:9/page.html") << req.path;
  }

  // The added query gives this download an address of its own, so it can be told apart from the
  // two finished ones in the full state.
  auto waiting = l.call("POST", "/api/batch/add", {{"urls", {web.url("/p1.bin") + "?again"}}, {"dir", l.out.path()}});
  ASSERT_EQ(waiting.status, 200) << waiting.raw;
  EXPECT_EQ(waiting.body["added"], 1);
  auto state = l.call("GET", "/api/state?since=0").body;
  int queued = 0;
  for (const auto& it : state["items"])
    if (it.value("url", "").ends_with("?again")) {
      ++queued;
      EXPECT_EQ(it.value("queue", ""), "main");
      EXPECT_NE(it.value("status", ""), "downloading");
    }
  // Without this count the loop would pass even if no item had matched.
  EXPECT_EQ(queued, 1);

  struct Case {
    json body;
    int status;
    std::string error;
  } bad[] = {
      {{{"urls", json::array()}}, 400, "no addresses"},
      {{{"urls", {web.url("/p1.bin")}}, {"dir", l.out.file("a-file")}}, 400, ""},
  };
  // The table above only holds the path; the file has to exist before the loop posts it, so that
  // the folder asked for is really a regular file.
  spit(l.out.file("a-file"), "not a folder");
  for (const auto& c : bad) {
    auto a = l.call("POST", "/api/batch/add", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body.value("error", ""), c.error);
    }
  }
}

// A batch of 2,000 addresses is answered once the state file holds all of
// them, after a write or two of it rather than one per address; a bulk action
// over all of them is the same.
TEST(ApiEndpoints, BatchOf2000AddsIsOnDiskWhenAnsweredAfterAFewWrites) {
  constexpr int kCount = 2000;
  Live l;
  json urls = json::array();
  // None of these is started, so nothing has to answer at the address; the test is about records
  // and not transfers.
  for (int i = 0; i < kCount; ++i) urls.push_back("http://127.0.0.1:9/f" + std::to_string(i) + ".bin");
  auto saved = [&] { return savedDownloads(l.env->dir.path()); };

  std::uint64_t before = l.env->m->StateWrites();
  auto a = l.call("POST", "/api/batch/add", {{"urls", urls}, {"dir", l.out.path()}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("added", 0), kCount);
  // One write per address would make this difference 2000. The counter is read right after the
  // answer, before the state file is looked at.
  EXPECT_LE(l.env->m->StateWrites() - before, 2u);
  // Read from disk once, with no polling: a write still outstanding after the answer would show as
  // missing records.
  auto state = saved();
  ASSERT_EQ(state.size(), size_t{kCount});

  // The ids come from the state file, so the bulk action covers exactly the records that were
  // found on disk.
  json ids = json::array();
  for (const auto& [id, d] : state) ids.push_back(id);
  before = l.env->m->StateWrites();
  auto paused = l.call("POST", "/api/bulk", {{"ids", ids}, {"action", "pause"}});
  ASSERT_EQ(paused.status, 200) << paused.raw;
  EXPECT_EQ(paused.body.value("done", 0), kCount);
  EXPECT_LE(l.env->m->StateWrites() - before, 2u);
  int onDisk = 0;
  state = saved();
  // Counts the paused records in the file re-read after the bulk answer, so "done" has to mean
  // saved and not merely changed in memory.
  for (const auto& [id, d] : state) onDisk += d.value("status", "") == "paused";
  EXPECT_EQ(onDisk, kCount);
}
