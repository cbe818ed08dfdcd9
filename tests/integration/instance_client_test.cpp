// The second start's side of the hand-over against in-process servers.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "internal/plat/plat.hpp"
#include "cmd/vtl/instance.hpp"
#include "support/api_env.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A stand-in for the running copy that records the internal calls.
struct FakeCopy {
  httplib::Server srv;
  int port = 0;
  std::string app = "vtl";
  std::string secret = std::string(48, 'b');
  bool proves = true;  // answers the challenge of a second start
  // Guards calls, which the server's handler threads append to while the test thread reads it
  // through seen().
  std::mutex mu;
  std::vector<std::string> calls;  // "route body"
  // Counted from zero over the add calls recorded so far; -1 matches none, so every add succeeds.
  int failAdd = -1;                // index of the add call that fails
  std::thread th;

  FakeCopy() {
    // An ordinary ping leaves no trace in calls. Only one that carries the secret's header is
    // recorded, so an empty list also shows that the secret was not sent along with a ping.
    srv.Get("/api/ping", [this](const httplib::Request& req, httplib::Response& res) {
      json answer{{"app", app}};
      std::string challenge = req.get_header_value(api::kChallengeHeader);
      std::lock_guard lk(mu);
      // The proof is computed from the secret, the port and the caller's challenge, so the answer
      // does not have to contain the secret itself.
      if (proves && !challenge.empty()) answer["proof"] = api::instanceProof(secret, port, challenge);
      if (req.has_header("X-VTL-Instance")) calls.push_back("ping with the secret");
      res.set_content(answer.dump(), "application/json");
    });
    srv.Post(R"(/api/internal/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      // Refused calls return before they are recorded, so calls holds only requests that came with
      // the right secret.
      if (req.get_header_value("X-VTL-Instance") != secret) {
        res.status = 401;
        return;
      }
      // Counts the adds before this one. With failAdd at 2 and two adds recorded, the third
      // request sees adds == 2; it is still recorded and then answered with 501.
      int adds = 0;
      for (auto& c : calls) adds += c.rfind("/api/internal/add", 0) == 0;
      calls.push_back(req.path + " " + req.body);
      if (req.path == "/api/internal/add" && adds == failAdd) {
        res.status = 501;
        res.set_content("{\"error\":\"not available yet\"}\n", "application/json");
        return;
      }
      if (req.path == "/api/internal/code") res.set_content(R"({"url":"http://127.0.0.1:1/#c=x&r=main"})", "application/json");
      else res.set_content(R"({"ok":true})", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
  }
  ~FakeCopy() {
    srv.stop();
    th.join();
  }
  // Returns a copy made under the lock, so a test can compare it while the server keeps running.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A short wait of 300 ms keeps the tests without a usable answer quick;
// NoAnswerGivesUpAfterTheWait measures against the same figure.
const app::TalkOptions kQuick{300ms, 20ms};

}  // namespace

TEST(InstanceClient, WriteInstanceReplacesWholeWithPrivateFile) {
  TempDir t;
  ASSERT_FALSE(app::writeInstance(t.path(), 28641, 42, "s1"));
  // Every value differs from the first write, so the comparison below would reveal anything left
  // over from it.
  ASSERT_FALSE(app::writeInstance(t.path(), 28642, 43, "s2"));
  auto j = json::parse(slurp(t.file("instance.json")));
  EXPECT_EQ(j, (json{{"port", 28642}, {"pid", 43}, {"secret", "s2"}}));
  EXPECT_FALSE(exists(t.file("instance.json.tmp")));
  struct stat st{};
  ASSERT_EQ(::stat(t.file("instance.json").c_str(), &st), 0);
  // The mask keeps just the permission bits; 0600 means that only the owner can read or write the
  // file holding the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = app::readInstance(t.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Port, 28642);
  EXPECT_EQ(back->Secret, "s2");
}

TEST(InstanceClient, PingKnowsOnlyThisProgram) {
  FakeCopy copy;
  EXPECT_TRUE(app::ping(copy.port));
  // The server still answers as before; the different app name alone must make the ping fail.
  copy.app = "other";
  EXPECT_FALSE(app::ping(copy.port));
  EXPECT_FALSE(app::ping(freePort()));
  EXPECT_FALSE(app::ping(0));
}

TEST(InstanceClient, HandOverByPrecedence) {
  FakeCopy copy;
  TempDir t;
  ASSERT_FALSE(app::writeInstance(t.path(), copy.port, 1, copy.secret));

  // Two addresses, in order.
  EXPECT_EQ(app::talkToRunning(t.path(), {"http://a.example/1", "http://a.example/2"}, false, false, kQuick), 0);
  // Nothing: show the main window.
  EXPECT_EQ(app::talkToRunning(t.path(), {}, false, false, kQuick), 0);
  // The address request wins over addresses.
  testing::internal::CaptureStdout();
  EXPECT_EQ(app::talkToRunning(t.path(), {"http://a.example/3"}, false, true, kQuick), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "http://127.0.0.1:1/#c=x&r=main\n");
  // The list is compared whole, so it also shows that a.example/3 was never added and that no ping
  // carried the secret.
  EXPECT_EQ(copy.seen(), (std::vector<std::string>{
                             R"(/api/internal/add {"url":"http://a.example/1"})",
                             R"(/api/internal/add {"url":"http://a.example/2"})",
                             R"(/api/internal/show {"route":"main"})",
                             R"(/api/internal/code {"route":"main"})",
                         }));

  // The first failing address stops the rest and fails the start.
  copy.failAdd = 2;
  EXPECT_EQ(app::talkToRunning(t.path(), {"http://b.example/1", "http://b.example/2"}, false, false, kQuick), 1);
  // Four calls were recorded before. The add of b.example/1 becomes the fifth and fails, and
  // b.example/2 is never sent.
  EXPECT_EQ(copy.seen().size(), 5u);

  // A wrong secret fails the hand-over.
  ASSERT_FALSE(app::writeInstance(t.path(), copy.port, 1, std::string(48, 'c')));
  // The file now holds 48 times 'c' while the copy keeps its 48 times 'b', so neither its proof
  // nor a posted secret can match.
  EXPECT_EQ(app::talkToRunning(t.path(), {}, false, false, kQuick), 1);
}

TEST(InstanceClient, NoAnswerGivesUpAfterTheWait) {
  TempDir t;
  FakeCopy other;
  other.app = "something-else";
  ASSERT_FALSE(app::writeInstance(t.path(), other.port, 1, other.secret));
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app::talkToRunning(t.path(), {}, false, false, kQuick), 1);
  // The steady clock is not moved by changes to the system time, so the measured wait cannot come
  // out short because of them.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Vantrel: VTL is already running but does not answer. Close it from the tray icon or the task manager "
            "and try again.\n");
  // The file holds this server's real secret, so a posted call would have been accepted and
  // recorded; an empty list means none was made.
  EXPECT_TRUE(other.seen().empty());
}

TEST(InstanceClient, NothingGoesToACopyThatCannotProveTheSecret) {
  TempDir t;
  // A program on the recorded port that answers like the running copy but
  // does not know its secret (it took over a port left behind).
  FakeCopy impostor;
  impostor.proves = false;
  // The secret on file is the right one, which leaves the missing proof as the only reason to hold
  // the address back.
  ASSERT_FALSE(app::writeInstance(t.path(), impostor.port, 1, impostor.secret));
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::talkToRunning(t.path(), {"http://a.example/1"}, false, false, kQuick), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not answer"), std::string::npos);
  EXPECT_TRUE(impostor.seen().empty());

  // A proof made with another secret does not count either.
  FakeCopy other;
  // The copy computes its proof from its own secret, so the check against 48 times 'c' has to fail
  // although an answer arrives.
  EXPECT_FALSE(app::provesSecret(other.port, std::string(48, 'c')));
  EXPECT_TRUE(app::provesSecret(other.port, other.secret));
  EXPECT_TRUE(other.seen().empty());
}

TEST(InstanceClient, QuitAgainstTheRealServer) {
  std::atomic<bool> quitAsked{false};
  // The quit callback is set up before the server exists, so it reaches the server through this
  // handle, filled in once the environment is built. Being weak, it does not keep the server
  // alive.
  std::weak_ptr<api::Server> self;
  ApiEnv env([&](api::Options& o) {
    o.Quit = [&] {
      quitAsked = true;
      if (auto s = self.lock()) s->Close();
    };
  });
  ASSERT_TRUE(env.s);
  self = env.s;
  // Serve blocks until the server is closed, so it runs on its own thread, with its own shared
  // pointer keeping the server alive meanwhile.
  auto served = std::async(std::launch::async, [s = env.s] { return s->Serve(); });
  ASSERT_FALSE(app::writeInstance(env.dir.path(), env.s->Port(), 1, env.s->Secret()));
  // The third argument asks the running copy to quit. The real server then calls the callback
  // above, which sets the flag and closes it.
  EXPECT_EQ(app::talkToRunning(env.dir.path(), {}, true, false, kQuick), 0);
  EXPECT_TRUE(quitAsked);
  EXPECT_FALSE(app::ping(env.s->Port()));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  // Serve returns an error value that tests false when there is none, so a requested quit must
  // count as a normal end.
  EXPECT_FALSE(served.get());
}
