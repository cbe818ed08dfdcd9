// The server's desktop side with a real manager: what finished downloads and
// queues lead to (notifications, the completion dialog, the shutdown
// countdown and its cancel), the browser list and app windows, the quit and
// window endpoints, and the removal of another installed copy. Every
// desktop effect goes to a recorder; nothing real is shut down or shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/model/config.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"
#include "extension/embed.hpp"
#include "support/api_env.hpp"
#include "support/http_server.hpp"
#include "support/plat_env.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The route of a window address ("...#c=CODE&r=dlg%2Fdone%2Fid").
std::string routeOf(const std::string& url) {
  // The address must contain "&r=", and the route must be its last part, since everything after
  // the mark is taken. Without the mark, npos + 3 would wrap round to 2 and give unrelated text.
  std::string r = url.substr(url.find("&r=") + 3), out;
  for (size_t i = 0; i < r.size(); ++i) {
    // In "dlg%2Fdone" the loop meets '%' at index 3, turns "2F" into '/' and skips both digits, so
    // it goes on at 'd'. A '%' with fewer than two characters after it is copied as it stands.
    if (r[i] == '%' && i + 2 < r.size()) {
      out += static_cast<char>(std::stoi(r.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += r[i];
    }
  }
  return out;
}

// What the server did on the desktop.
struct Desk {
  // Guards the lists, `aborts` and `shutdownFails`, which the server's threads and the test both
  // touch. `quits` and `clockShift` are atomic so that they can be used without it.
  std::mutex mu;
  std::vector<std::string> notes;    // "title|text"
  std::vector<plat::Notification> shown;
  std::vector<std::string> windows;  // "route WxH"
  std::vector<std::string> log;
  std::vector<int> shutdowns;
  int aborts = 0;
  std::atomic<int> quits{0};
  base::Error shutdownFails;
  std::atomic<long long> clockShift{0};  // seconds added to the server's clock
  // Runs as a notification is shown, before the rest of the event's
  // reaction (set before the events it should see).
  std::function<void()> onNote;

  // The callbacks keep `this`, so the Desk must stay at its address and outlive the server that
  // was given these options.
  void install(api::Options& o) {
    o.Notify = [this](const plat::Notification& n) {
      // Called without the lock, because a hook may wait for seconds while other threads record.
      // It also runs before the note is added, so a test that sees the note knows the hook has
      // returned.
      if (onNote) onNote();
      add(notes, n.Title + "|" + n.Text);
      std::lock_guard lk(mu);
      shown.push_back(n);
    };
    o.OpenWindow = [this](const std::string& url, int w, int h) {
      // Only the route and the size are kept, since the code in the address is not known to the
      // tests beforehand. An entry reads like "main 1180x720".
      add(windows, routeOf(url) + " " + std::to_string(w) + "x" + std::to_string(h));
      return base::Error();
    };
    o.Logf = [this](const std::string& line) { add(log, line); };
    o.Shutdown = [this](int seconds) {
      std::lock_guard lk(mu);
      shutdowns.push_back(seconds);
      return shutdownFails;
    };
    o.Abort = [this] {
      std::lock_guard lk(mu);
      ++aborts;
      return base::Error();
    };
    o.Quit = [this] { ++quits; };
    // Real time plus the shift, so a test can jump over a countdown or a click interval without
    // sleeping.
    o.Clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(clockShift.load()); };
  }
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lk(mu);
    v.push_back(s);
  }
  // Returns a copy made under the lock. The argument is a reference to one of the lists above, so
  // naming it at the call does not read it early.
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  }
  bool logged(const std::string& s) {
    std::lock_guard lk(mu);
    for (const auto& l : log)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not matches: a line holding the text twice adds 1.
  int count(const std::string& s) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : log) n += l.find(s) != std::string::npos;
    return n;
  }
};

// The member order matters: `env` comes last, so it is built after `desk` and destroyed before it,
// and the callbacks do not outlive the recorder they write to.
struct App {
  Desk desk;
  TempDir out;
  ApiEnv env;
  explicit App(const std::function<void(api::Options&)>& more = {})
      : env([this, more](api::Options& o) {
          desk.install(o);
          // Runs after the recorder is installed, so a test can replace one of its callbacks as
          // well as set other options.
          if (more) more(o);
        }) {}

  api::Response call(const std::string& method, const std::string& path, const json& body = json::object(),
                     std::multimap<std::string, std::string> query = {}) {
    auto r = env.jsonReq(method, path, method == "GET" ? "" : body.dump(), env.m->UIToken());
    r.query = std::move(query);
    return env.s->Handle(r);
  }
  // A poll as an interface window makes it. With "cid" and "view" in the query it stands for an
  // open window; the tests also call it without them just to look at the state, expecting that not
  // to count as a main window.
  json state(std::multimap<std::string, std::string> query = {}) {
    return json::parse(call("GET", "/api/state", {}, std::move(query)).body);
  }
  // Changes a copy and saves it whole. The assertion leaves only this helper when it fails; the
  // calling test goes on with its next line.
  void settings(const std::function<void(model::Settings&)>& change) {
    model::Settings st = *env.m->settings();
    change(st);
    ASSERT_FALSE(env.m->SetSettings(st));
  }
  // Adds without asking for a start, so a test can set up windows and queues first. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failure the id is
  // "".
  std::string add(const std::string& url, const std::string& queue = "") {
    manager::AddRequest r;
    r.URL = url;
    r.Dir = out.path();
    r.Queue = queue;
    auto v = env.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d.ID : "";
  }
  std::string status(const std::string& id) {
    auto d = env.m->Get(id);
    return d ? d->Status : "";
  }
};

// Parsing without exceptions: a body that is not JSON gives a discarded value, and the comparison
// fails instead of the test being thrown out of.
json bodyOf(const api::Response& r) { return json::parse(r.body, nullptr, false); }

// ---------------------------------------------------------------- finished downloads

TEST(ApiAppControl, CompletionDialogOnlyWhenNothingWatches) {
  HttpTestServer web;
  web.add("/done.bin", Resource::pattern(64 << 10, 1));
  // Sends 1 KiB of its 64 and then hangs, so a queue holding this download stays busy for the
  // whole case.
  web.add("/stall.bin", Resource::pattern(64 << 10, 2)).stallAfter(1024);
  struct Case {
    const char* name;
    bool mainAlive, ownDialog, queueRuns, completeDialog;
    bool wantDialog;
    bool lastOfQueue = false;  // nothing else in the queue: it stops as this one completes
  };
  const Case cases[] = {
      {"no window watches", false, false, false, true, true},
      {"the main window polls", true, false, false, true, false},
      {"its own dialog is open", false, true, false, true, false},
      {"its queue is still running", false, false, true, true, false},
      {"the last download of its running queue", false, false, true, true, false, true},
      {"completion dialog switched off", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    // A new server for each case, so a window that polled in one case cannot count as watching in
    // the next.
    ASSERT_TRUE(app.env.s);
    app.settings([&](model::Settings& s) { s.CompleteDialog = c.completeDialog; });
    std::string queue = c.queueRuns ? "main" : "";
    std::string id = app.add(web.url("/done.bin"), queue);
    if (c.queueRuns && !c.lastOfQueue) app.add(web.url("/stall.bin"), queue);  // keeps the queue busy
    if (c.lastOfQueue) {
      // The reaction to the completion comes after the queue has stopped,
      // as it does when the queue's tick is quicker than the event's thread.
      app.desk.onNote = [&app] {
        auto& m = *app.env.m;
        // Index 0 is taken to be "main", the queue these cases start. The wait is bounded, so a
        // queue that does not stop gives a failure, not a hang.
        EXPECT_TRUE(eventually([&] { return !m.TakeSnapshot(m.Rev()).Queues.at(0).Running; }, 10s));
      };
    }
    // The windows poll before the download starts, so the server already knows of them when the
    // completion arrives.
    if (c.mainAlive) app.state({{"cid", "main-window"}, {"view", "main"}});
    if (c.ownDialog) app.state({{"cid", "its-dialog"}, {"view", "dlg"}, {"id", id}});
    if (c.queueRuns) ASSERT_FALSE(app.env.m->StartQueue("main"));
    else ASSERT_FALSE(app.env.m->Start(id));

    auto notes = [&] { return app.desk.get(app.desk.notes); };
    ASSERT_TRUE(eventually([&] { return !notes().empty(); })) << app.status(id);
    EXPECT_EQ(notes(), (std::vector<std::string>{"Vantrel|\xe2\x9c\x93 done.bin"}));
    // Close waits for the event reactions still running.
    app.env.m->Close();
    // The list is compared whole and only after Close, so a dialog that opens late or twice fails
    // the case as surely as a missing one.
    std::vector<std::string> want;
    if (c.wantDialog) want.push_back("dlg/done/" + id + " 560x330");
    EXPECT_EQ(app.desk.get(app.desk.windows), want);
  }
}

// What ended between two polls comes with the next one, whatever the
// downloads' statuses say by then: the interface reacts to each once.
TEST(ApiAppControl, EndsBetweenPollsComeWithTheNextPoll) {
  HttpTestServer web;
  web.add("/done.bin", Resource::pattern(32 << 10, 5));
  web.add("/queued.bin", Resource::pattern(32 << 10, 6));
  App app;
  ASSERT_TRUE(app.env.s);
  app.settings([](model::Settings& s) {
    s.CompleteDialog = false;
    model::QueueCfg q;
    q.ID = "later";
    q.Name = "Later";
    s.Queues.push_back(q);
  });
  json first = app.state({{"cid", "w"}, {"view", "main"}, {"since", "0"}});
  EXPECT_FALSE(first.contains("events"));
  // The event number of this first poll marks where the window stands. Passed back as "ev", it
  // asks for what ended after it.
  std::string seq = std::to_string(first.at("evSeq").get<std::uint64_t>());

  std::string done = app.add(web.url("/done.bin"));
  // The test server has no such file, so this download ends with a 404 while the other two
  // complete.
  std::string missing = app.add(web.url("/missing.bin"));
  std::string queued = app.add(web.url("/queued.bin"), "later");
  ASSERT_FALSE(app.env.m->Start(done));
  ASSERT_FALSE(app.env.m->Start(missing));
  ASSERT_FALSE(app.env.m->StartQueue("later"));
  // Each ended download gives one note, so three notes mean all have ended. The wait reads the
  // recorder and does not poll the state, which leaves all three ends for the single poll below.
  ASSERT_TRUE(eventually([&] { return app.desk.get(app.desk.notes).size() == 3; }));

  json next = app.state({{"cid", "w"}, {"view", "main"}, {"ev", seq}});
  ASSERT_TRUE(next.contains("events")) << next.dump();
  // Keyed by id because the three downloads run side by side and may end in any order.
  std::map<std::string, json> byID;
  for (const auto& e : next["events"]) byID[e.at("id").get<std::string>()] = e;
  ASSERT_EQ(byID.size(), 3u) << next.dump();
  // Comparing the whole object also shows which keys are absent: "queued" appears for the download
  // its queue started, not for the one started directly.
  EXPECT_EQ(byID[done], (json{{"type", "completed"}, {"id", done}, {"name", "done.bin"}}));
  EXPECT_EQ(byID[queued], (json{{"type", "completed"}, {"id", queued}, {"name", "queued.bin"}, {"queued", true}}));
  EXPECT_EQ(byID[missing].at("type"), "failed");
  EXPECT_EQ(byID[missing].at("error"), "file not found on the server (HTTP 404)");

  // Once seen, not again; a number from another run of the program gets none.
  std::string now = std::to_string(next.at("evSeq").get<std::uint64_t>());
  EXPECT_FALSE(app.state({{"cid", "w"}, {"view", "main"}, {"ev", now}}).contains("events"));
  EXPECT_FALSE(app.state({{"cid", "w"}, {"view", "main"}, {"ev", "999999"}}).contains("events"));
}

TEST(ApiAppControl, FailuresNotifyAndNotificationsCanBeOff) {
  HttpTestServer web;
  web.add("/done.bin", Resource::pattern(32 << 10, 3));
  App app;
  ASSERT_TRUE(app.env.s);
  app.settings([](model::Settings& s) { s.CompleteDialog = false; });
  std::string missing = app.add(web.url("/missing.bin"));
  ASSERT_FALSE(app.env.m->Start(missing));
  ASSERT_TRUE(eventually([&] { return !app.desk.get(app.desk.notes).empty(); })) << app.status(missing);
  EXPECT_EQ(app.desk.get(app.desk.notes), (std::vector<std::string>{"Vantrel|\xe2\x9c\x97 missing.bin"}));
  EXPECT_EQ(app.status(missing), "error");

  // Without notifications a finished download still gets its dialog.
  app.settings([](model::Settings& s) {
    s.Notify = false;
    s.CompleteDialog = true;
  });
  std::string done = app.add(web.url("/done.bin"));
  ASSERT_FALSE(app.env.m->Start(done));
  ASSERT_TRUE(eventually([&] { return !app.desk.get(app.desk.windows).empty(); }));
  app.env.m->Close();
  // The single note is the earlier failure's. Counting after Close shows that the completion added
  // none while notifications were off.
  EXPECT_EQ(app.desk.get(app.desk.notes).size(), 1u);
  EXPECT_EQ(app.desk.get(app.desk.windows), (std::vector<std::string>{"dlg/done/" + done + " 560x330"}));
}

TEST(ApiAppControl, CompletionNotificationOpensTheFileOrItsFolderWhenChosen) {
  HttpTestServer web;
  web.add("/done.bin", Resource::pattern(32 << 10, 3));
  App app;
  ASSERT_TRUE(app.env.s);
  app.settings([](model::Settings& s) {
    s.CompleteDialog = false;
    s.Language = "vi";
  });
  // The system's opener, as the actions start it, writes down what it got.
  TempDir bin;
  std::string got = bin.file("opened");
  {
    std::ofstream f(bin.file("xdg-open"));
    // Appends its first argument as one line per call, so the file keeps both what was opened and
    // in which order.
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << got << "'\n";
  }
  ::chmod(bin.file("xdg-open").c_str(), 0755);
  ScopedEnv env;
  env.set("PATH", bin.path() + ":/usr/bin:/bin");

  std::string id = app.add(web.url("/done.bin"));
  ASSERT_FALSE(app.env.m->Start(id));
  ASSERT_TRUE(eventually([&] { return !app.desk.get(app.desk.notes).empty(); })) << app.status(id);
  plat::Notification n;
  {
    std::lock_guard lk(app.desk.mu);
    n = app.desk.shown.front();
  }
  EXPECT_EQ(n.Text, "\xe2\x9c\x93 done.bin");
  using Actions = std::vector<std::pair<std::string, std::string>>;
  // The labels follow the language set above, while the keys handed to `OnAction` stay the same.
  // The last literal is split before "c" because a hex escape takes every hex digit that follows:
  // "\xa5c" would be read as one value too large for a char.
  EXPECT_EQ(n.Actions, (Actions{{"open", "M\xe1\xbb\x9f"}, {"show-in-folder", "M\xe1\xbb\x9f th\xc6\xb0 m\xe1\xbb\xa5" "c"}}));
  ASSERT_TRUE(n.OnAction);
  std::string file = app.out.path() + "/done.bin";

  n.OnAction("open");
  // The opener is a separate process, so its output is waited for. Finishing this wait before the
  // next action also fixes the order of the two lines.
  ASSERT_TRUE(eventually([&] { return test::exists(got) && test::slurp(got) == file + "\n"; })) << test::slurp(got);
  n.OnAction("show-in-folder");
  ASSERT_TRUE(eventually([&] { return test::slurp(got) == file + "\n" + app.out.path() + "\n"; }))
      << test::slurp(got);

  // Chosen after the download was removed: nothing is opened, and the log says why.
  ASSERT_FALSE(app.env.m->Remove(id, false));
  n.OnAction("open");
  EXPECT_TRUE(app.desk.logged("notification action open: download not found"));
  app.env.m->Close();
  EXPECT_EQ(test::slurp(got), file + "\n" + app.out.path() + "\n");
}

// ---------------------------------------------------------------- finished queues

TEST(ApiAppControl, QueueEndingWithShutdownCountsDownUntilCancelled) {
  HttpTestServer web;
  web.add("/a.bin", Resource::pattern(32 << 10, 4));
  for (bool mainAlive : {false, true}) {
    SCOPED_TRACE(mainAlive ? "main window open" : "no window");
    App app;
    ASSERT_TRUE(app.env.s);
    app.settings([](model::Settings& s) {
      for (auto& q : s.Queues)
        if (q.ID == "main") q.OnDone = "shutdown";
    });
    app.add(web.url("/a.bin"), "main");
    // This poll makes a main window known. Left out, the countdown has nowhere to show, and the
    // server is expected to open a window itself.
    if (mainAlive) app.state({{"cid", "w"}, {"view", "main"}});
    EXPECT_FALSE(app.state().contains("shutdown"));
    ASSERT_FALSE(app.env.m->StartQueue("main"));

    ASSERT_TRUE(eventually([&] { return app.state().contains("shutdown"); }));
    {
      std::lock_guard lk(app.desk.mu);
      // One request for 60 seconds. The recorder only notes it, so the countdown seen in the state
      // is the server's own.
      EXPECT_EQ(app.desk.shutdowns, std::vector<int>{60});
    }
    int left = app.state()["shutdown"];
    // A range, because some time passes between the request and this poll.
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 60);
    // The countdown is shown in the main window; one is opened when none is.
    if (!mainAlive) {
      EXPECT_TRUE(eventually([&] { return !app.desk.get(app.desk.windows).empty(); }));
    }
    app.env.m->Close();
    // (The queue's last download may also get its completion dialog: the
    // queue stops on a thread of its own, racing the reaction to the end.)
    auto windows = app.desk.get(app.desk.windows);
    // Only main windows are counted, so a completion dialog that also got in does not matter. None
    // may appear when a main window was already polling.
    EXPECT_EQ(std::count(windows.begin(), windows.end(), "main 1180x720"), mainAlive ? 0 : 1);

    auto cancel = app.call("POST", "/api/shutdown/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(bodyOf(cancel), (json{{"ok", true}}));
    EXPECT_FALSE(app.state().contains("shutdown"));
    std::lock_guard lk(app.desk.mu);
    // Cancelling has to reach the system's shutdown too, once, and not just clear the number shown
    // in the state.
    EXPECT_EQ(app.desk.aborts, 1);
    EXPECT_EQ(app.desk.quits.load(), 0);
  }
}

TEST(ApiAppControl, CountdownEndsOnItsOwnAndAFailedShutdownLeavesNone) {
  HttpTestServer web;
  web.add("/a.bin", Resource::pattern(16 << 10, 5));
  App app;
  ASSERT_TRUE(app.env.s);
  app.settings([](model::Settings& s) {
    for (auto& q : s.Queues)
      if (q.ID == "main") q.OnDone = "shutdown";
  });
  app.add(web.url("/a.bin"), "main");
  ASSERT_FALSE(app.env.m->StartQueue("main"));
  ASSERT_TRUE(eventually([&] { return app.state().contains("shutdown"); }));
  // Less than a second left: its time has come, and it is gone for good.
  app.desk.clockShift = 59;
  ASSERT_TRUE(eventually([&] { return !app.state().contains("shutdown"); }, 2s));
  // The clock now reads well before the deadline again. A countdown worked out afresh from the
  // time alone would come back, so this checks that its end was remembered.
  app.desk.clockShift = 0;
  EXPECT_FALSE(app.state().contains("shutdown"));

  {
    std::lock_guard lk(app.desk.mu);
    // Set under the lock, because the shutdown callback reads it on whichever thread the server
    // calls it from.
    app.desk.shutdownFails = base::Error::make("not allowed to shut down");
  }
  // The first download has completed, so the queue needs a new one before it can run and end a
  // second time.
  app.add(web.url("/a.bin"), "main");
  ASSERT_FALSE(app.env.m->StartQueue("main"));
  ASSERT_TRUE(eventually([&] { return app.desk.logged("shutdown: not allowed to shut down"); }));
  EXPECT_FALSE(app.state().contains("shutdown"));
}

TEST(ApiAppControl, QueueEndingWithExitQuitsAndWithNothingDoesNothing) {
  HttpTestServer web;
  web.add("/a.bin", Resource::pattern(16 << 10, 6));
  for (std::string action : {"", "exit"}) {
    SCOPED_TRACE("onDone '" + action + "'");
    App app;
    ASSERT_TRUE(app.env.s);
    app.settings([&](model::Settings& s) {
      for (auto& q : s.Queues)
        if (q.ID == "main") q.OnDone = action;
    });
    std::string id = app.add(web.url("/a.bin"), "main");
    ASSERT_FALSE(app.env.m->StartQueue("main"));
    // The download completes before its queue has necessarily stopped, which is why the quit is
    // waited for separately below.
    ASSERT_TRUE(eventually([&] { return app.status(id) == "completed"; }));
    if (action == "exit") {
      EXPECT_TRUE(eventually([&] { return app.desk.quits.load() == 1; }));
    }
    // With no action there is no event to wait for. Closing the manager and the server first gives
    // a wrong quit or shutdown the chance to show before the counts are read.
    app.env.m->Close();
    app.env.s->Close();
    EXPECT_EQ(app.desk.quits.load(), action == "exit" ? 1 : 0);
    std::lock_guard lk(app.desk.mu);
    EXPECT_TRUE(app.desk.shutdowns.empty());
  }
}

// ---------------------------------------------------------------- quit and windows

TEST(ApiAppControl, QuitAndWindowAddresses) {
  App app;
  ASSERT_TRUE(app.env.s);
  auto quit = app.call("POST", "/api/app/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(bodyOf(quit), (json{{"ok", true}}));
  // Polled rather than expected at once, so the test does not depend on the quit running before
  // the answer is returned.
  EXPECT_TRUE(eventually([&] { return app.desk.quits.load() == 1; }, 5s));

  auto win = app.call("POST", "/api/app/window", json{{"route", "dlg/progress/0123456789ab"}, {"w", 1}, {"h", 2}});
  ASSERT_EQ(win.status, 200);
  std::string url = bodyOf(win)["url"];
  // `rfind` with position 0 tests for a prefix: it looks only at the start of the text. The code
  // after "#c=" differs from window to window, so the address cannot be compared whole.
  EXPECT_EQ(url.rfind(app.env.s->BaseURL() + "/#c=", 0), 0u) << url;
  EXPECT_EQ(routeOf(url), "dlg/progress/0123456789ab");
  // The code in it works once, as every window code does.
  std::string code = url.substr(url.find("#c=") + 3, 32);
  // Sent with an empty token, as a new window has only its code. The exchange is what gives it the
  // interface's token.
  auto ex = app.env.jsonReq("POST", "/api/auth/exchange", json{{"code", code}}.dump(), "");
  EXPECT_EQ(bodyOf(app.env.s->Handle(ex))["token"], app.env.m->UIToken());
  // A request that names no route gets the address of the main window.
  EXPECT_EQ(routeOf(bodyOf(app.call("POST", "/api/app/window"))["url"]), "main");

  // Without a quit operation the endpoint answers and nothing happens.
  ApiEnv bare;
  ASSERT_TRUE(bare.s);
  auto r = bare.jsonReq("POST", "/api/app/quit", "", bare.m->UIToken());
  EXPECT_EQ(bare.s->Handle(r).status, 200);
}

// ---------------------------------------------------------------- browsers

// A browser stand-in that writes its arguments, one per line, to log.
void fakeBrowser(const std::string& path, const std::string& log, const std::string& interpreter = "/bin/sh") {
  spit(path, "#!" + interpreter + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + ".tmp'\n/bin/mv '" +
                 log + ".tmp' '" + log + "'\n");
  ::chmod(path.c_str(), 0755);
}

// Splits at newlines. A closing newline adds no empty entry, and empty text gives an empty list,
// so the size equals the number of arguments or runs written.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ApiAppControl, BrowserListExtensionPagesAndAppWindows) {
#ifdef __APPLE__
  GTEST_SKIP() << "browsers are looked for in the applications folders there";
#endif
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("bin"));
  fakeBrowser(tmp.file("bin/google-chrome"), tmp.file("chrome.args"));
  fakeBrowser(tmp.file("bin/firefox"), tmp.file("firefox.args"));
  fakeBrowser(tmp.file("bin/brave-browser"), tmp.file("brave.args"));
  // Present and executable, so it is found like the others, but its interpreter does not exist and
  // starting it fails. That gives the error case below.
  fakeBrowser(tmp.file("bin/vivaldi"), tmp.file("vivaldi.args"), "/no/such/interpreter");
  ScopedEnv env;
  env.set("PATH", tmp.file("bin"));

  // No window recorder here: the server's own opening runs, into the fakes.
  Desk desk;
  ApiEnv live([&](api::Options& o) {
    o.ExtDir = tmp.file("data/extension");
    o.Logf = [&desk](const std::string& l) { desk.add(desk.log, l); };
  });
  ASSERT_TRUE(live.s);
  // Pairs an extension before the list is read. Its id is the part of the origin after the scheme,
  // and it differs from the built-in one, hence "own" is false below.
  consentToken(*live.m, "chrome-extension://abcdefghijklmnopabcdefghijklmnop", "VTL", "Chrome");
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    return live.s->Handle(live.jsonReq(method, path, method == "GET" ? "" : body.dump(), live.m->UIToken()));
  };

  auto list = bodyOf(call("GET", "/api/browsers", nullptr));
  std::map<std::string, std::string> paths;
  for (const auto& b : list["browsers"]) paths[b["id"]] = b["path"];
  EXPECT_EQ(paths["chrome"], tmp.file("bin/google-chrome"));
  EXPECT_EQ(paths["firefox"], tmp.file("bin/firefox"));
  EXPECT_EQ(list["extDir"], tmp.file("data/extension"));
  ASSERT_EQ(list["paired"].size(), 1u);
  EXPECT_EQ(list["paired"][0]["origin"], "chrome-extension://abcdefghijklmnopabcdefghijklmnop");
  EXPECT_EQ(list["paired"][0]["name"], "VTL");
  EXPECT_EQ(list["paired"][0]["browser"], "Chrome");
  EXPECT_EQ(list["paired"][0]["id"], "abcdefghijklmnopabcdefghijklmnop");
  EXPECT_EQ(list["paired"][0]["own"], false);
  // The list names the paired extension but must not hand out its token.
  EXPECT_EQ(list["paired"][0]["token"], "");
  EXPECT_EQ(list["knownIds"], json::array({extension::BuiltInID()}));

  // A Chromium browser starts bare (it refuses its own pages from the
  // command line); another one gets the page.
  auto chrome = call("POST", "/api/browsers/open", json{{"id", "chrome"}});
  EXPECT_EQ(bodyOf(chrome), (json{{"ok", true}, {"page", "chrome://extensions"}, {"typed", true}}));
  ASSERT_TRUE(eventually([&] { return exists(tmp.file("chrome.args")); }));
  // An empty file, not a missing one: the browser was started and was given no arguments. The page
  // to visit is in the answer instead.
  EXPECT_EQ(slurp(tmp.file("chrome.args")), "");
  auto firefox = call("POST", "/api/browsers/open", json{{"id", "firefox"}});
  EXPECT_EQ(bodyOf(firefox),
            (json{{"ok", true}, {"page", "about:debugging#/runtime/this-firefox"}, {"typed", false}}));
  ASSERT_TRUE(eventually([&] { return exists(tmp.file("firefox.args")); }));
  EXPECT_EQ(linesOf(slurp(tmp.file("firefox.args"))), std::vector<std::string>{"about:debugging#/runtime/this-firefox"});

  auto unknown = call("POST", "/api/browsers/open", json{{"id", "netscape"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(bodyOf(unknown)["error"], "browser not found");
  auto broken = call("POST", "/api/browsers/open", json{{"id", "vivaldi"}});
  // A browser that is not known gives 404, while one that was found but cannot be started gives
  // 400 with the reason after a fixed beginning.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(bodyOf(broken)["error"].get<std::string>().rfind("cannot start Vivaldi: ", 0), 0u) << broken.body;

  // The interface opens as an app window of the chosen browser.
  model::Settings st = *live.m->settings();
  st.UIBrowser = "brave";
  ASSERT_FALSE(live.m->SetSettings(st));
  live.s->ShowMain();
  ASSERT_TRUE(eventually([&] { return exists(tmp.file("brave.args")); }));
  auto args = linesOf(slurp(tmp.file("brave.args")));
  ASSERT_EQ(args.size(), 3u);
  // Only the beginning is compared, because a window code follows it. `routeOf` can read the same
  // argument, as it looks for "&r=" and ignores what comes before.
  EXPECT_EQ(args[0].rfind("--app=" + live.s->BaseURL() + "/#c=", 0), 0u) << args[0];
  EXPECT_EQ(routeOf(args[0]), "main");
  EXPECT_EQ(args[1], "--window-size=1180,720");
  EXPECT_EQ(args[2], "--app-window-size=1180,720");
  EXPECT_FALSE(desk.logged("open window"));
}

// ---------------------------------------------------------------- another copy

TEST(ApiAppControl, RemovingAnotherCopyStartsItsUninstallerOnceAndRestoresTheLoginEntry) {
  TempDir tmp;
  ScopedEnv env;
  // The login entry is a real file under the home folder, so HOME moves to a temporary one and
  // XDG_CONFIG_HOME, which could point elsewhere, is cleared. Both must happen before
  // `autostartFile()` is first used for the script below.
  env.set("HOME", tmp.file("home"));
  env.unset("XDG_CONFIG_HOME");
  std::string other = tmp.file("other");
  std::filesystem::create_directories(other);
  spit(other + "/vtl", "another program");
  // The other copy's uninstaller counts its runs and takes the shared login
  // entry with it; the copy itself goes when the test says so.
  std::string runs = tmp.file("runs");
  spit(other + "/uninstall", "#!/bin/sh\necho run >> '" + runs + "'\n/bin/rm -f '" + plat::autostartFile() + "'\n");
  ::chmod((other + "/uninstall").c_str(), 0755);
  env.set("VTL_OTHER_INSTALL", other);
  // Names a program that is not this one, so the check at the end can tell a rewritten entry from
  // one that was merely left in place.
  ASSERT_FALSE(plat::SetAutostart(true, "/old/vtl", "--minimized"));

  App app([](api::Options& o) {
    // Short intervals, so the watch for the copy's removal reacts within the test's waits.
    o.OtherPoll = 20ms;
    o.OtherWaits = {20ms, 20ms, 20ms};
  });
  ASSERT_TRUE(app.env.s);
  EXPECT_EQ(app.state()["otherCopy"], other);
  auto runCount = [&] { return static_cast<int>(linesOf(slurp(runs)).size()); };

  auto first = app.call("POST", "/api/app/remove-other");
  EXPECT_EQ(bodyOf(first), (json{{"started", true}}));
  // The script writes its line before it deletes the login entry, so both are waited for; the line
  // alone would not show that the entry is gone.
  ASSERT_TRUE(eventually([&] { return runCount() == 1 && !plat::AutostartEnabled(); }));
  EXPECT_TRUE(app.desk.logged("the uninstaller of the other copy of VTL (" + other + ") was started"));
  // A second click 5 s later starts nothing; a third 20 s after that starts
  // the uninstaller again, but no second watch.
  app.desk.clockShift = 5;
  EXPECT_EQ(bodyOf(app.call("POST", "/api/app/remove-other")), (json{{"started", true}}));
  app.desk.clockShift = 25;
  EXPECT_EQ(bodyOf(app.call("POST", "/api/app/remove-other")), (json{{"started", true}}));
  ASSERT_TRUE(eventually([&] { return runCount() == 2; }));
  // Three requests were answered "started", but only the first and the one at 25 s really launched
  // the uninstaller. The request at 5 s must leave no line in the log.
  EXPECT_EQ(app.desk.count("was started"), 2);

  // The copy goes: the watch notes it and puts the login entry back.
  std::filesystem::remove(other + "/vtl");
  ASSERT_TRUE(eventually([&] { return app.desk.logged("put back after the other copy was removed"); }));
  EXPECT_TRUE(plat::AutostartEnabled());
  // The entry now holds the path of the running program and not the "/old/vtl" set at the
  // beginning.
  EXPECT_NE(slurp(plat::autostartFile()).find(plat::executablePath()), std::string::npos);
  // Two launches, yet one message: a second watch would have reported the removal again.
  EXPECT_EQ(app.desk.count("the other copy of VTL is gone"), 1);
  EXPECT_FALSE(app.state().contains("otherCopy"));
  EXPECT_EQ(bodyOf(app.call("POST", "/api/app/remove-other")), (json{{"gone", true}}));
  EXPECT_EQ(runCount(), 2);
}

TEST(ApiAppControl, AnotherCopyWithoutUninstaller) {
  TempDir tmp;
  ScopedEnv env;
  // The program's file alone makes the folder count as another copy; there is no "uninstall"
  // beside it to start.
  spit(tmp.file("vtl"), "another program");
  env.set("VTL_OTHER_INSTALL", tmp.path());
  App app;
  ASSERT_TRUE(app.env.s);
  auto r = app.call("POST", "/api/app/remove-other");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(bodyOf(r)["error"], "the other copy in " + tmp.path() + " has no uninstaller");
  // The same server answers differently now, so the location of the other copy must be looked up
  // per request and not remembered from the start.
  env.unset("VTL_OTHER_INSTALL");
  EXPECT_EQ(bodyOf(app.call("POST", "/api/app/remove-other")), (json{{"gone", true}}));
}

}  // namespace
