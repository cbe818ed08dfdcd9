// Queues: a limited number of members at a time in queue order, starting and
// stopping by hand and by the weekly schedule (driven by the test clock), the
// per-queue counters and the end-of-queue event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "internal/manager/manager.hpp"
#include "support/layers.hpp"
#include "support/ops_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

base::Error addQueue(Manager& m, QueueCfg q) {
  Settings s = *m.settings();
  s.Queues.push_back(std::move(q));
  return m.SetSettings(s);
}

QueueCfg queueCfg(const std::string& id, int maxActive, const std::string& onDone = "") {
  QueueCfg q;
  q.ID = id;
  q.Name = "Queue " + id;
  q.MaxActive = maxActive;
  q.OnDone = onDone;
  return q;
}

QueueState stateOf(Manager& m, const std::string& id) {
  for (auto& q : m.TakeSnapshot(0).Queues)
    if (q.ID == id) return q;
  ADD_FAILURE() << "no queue " << id;
  return {};
}

// Five members, at most two at a time: at every moment the members that have
// started are the first ones by position, never more than two run, and the
// queue reports its end once. (Files large enough to be split: smaller ones
// run beside the limit.)
TEST(Queue, RunsAtMostMaxActiveInPositionOrderAndEndsOnce) {
  OpsEnv e;
  ASSERT_FALSE(addQueue(e.m(), queueCfg("q2", 2, "shutdown")));
  EventLog log;
  log.attach(e.m());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    std::string path = "/m" + std::to_string(i) + ".bin";
    e.srv.add(path, Content::pattern((2 << 20) + (64 << 10), i)).bytesPerSecond(1 << 20);
    ids.push_back(e.add(false, path, "q2"));
  }
  // Positions differ from the order of adding.
  std::vector<std::string> byPos = {ids[4], ids[2], ids[0], ids[3], ids[1]};
  e.m().ReorderQueue("q2", byPos);

  ASSERT_FALSE(e.m().StartQueue("q2"));
  QueueState first = stateOf(e.m(), "q2");
  EXPECT_TRUE(first.Running);
  EXPECT_EQ(first.Total, 5);
  EXPECT_EQ(first.Active, 2);
  EXPECT_EQ(first.Waiting, 3);

  int most = 0;
  bool allDone = eventually(
      [&] {
        auto snap = e.m().TakeSnapshot(0);
        std::map<std::string, std::string> st;
        for (auto& v : snap.Items) st[v.d.ID] = v.d.Status;
        int running = 0;
        bool waitingSeen = false;
        for (auto& id : byPos) {
          running += isActive(st[id]);
          if (st[id] == "queued") waitingSeen = true;
          else if (waitingSeen) ADD_FAILURE() << "a later member started before an earlier one";
        }
        for (auto& q : snap.Queues)
          if (q.ID == "q2") {
            EXPECT_LE(q.Active, 2);
          }
        EXPECT_LE(running, 2);
        most = std::max(most, running);
        for (auto& id : byPos)
          if (st[id] != "completed") return false;
        return true;
      },
      60s);
  ASSERT_TRUE(allDone);
  EXPECT_EQ(most, 2);
  ASSERT_TRUE(eventually([&] { return !log.of("queueDone").empty(); }));
  EXPECT_FALSE(stateOf(e.m(), "q2").Running);
  EXPECT_EQ(stateOf(e.m(), "q2").Total, 0);
  e.f.close();  // delivers any event still on its way
  auto done = log.of("queueDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Queue, "q2");
  EXPECT_EQ(done[0].Name, "Queue q2");
  EXPECT_EQ(done[0].Action, "shutdown");
}

// A file too small to be split holds one connection, not a place in the
// limit: with one at a time, the second member starts and completes while
// the first (whose answer stops for good after 100 KiB) still runs, and the
// queue is not done before the first is.
TEST(Queue, SmallDownloadsRunBesideTheLimit) {
  OpsEnv e;
  ASSERT_FALSE(addQueue(e.m(), queueCfg("q1", 1)));
  Resource& slow = e.srv.add("/a.bin", Content::pattern(256 << 10, 1));
  slow.stallAfter(100 << 10, kForever, 1);
  e.srv.add("/b.bin", Content::pattern(256 << 10, 2));
  std::string a = e.add(false, "/a.bin", "q1");
  std::string b = e.add(false, "/b.bin", "q1");
  ASSERT_FALSE(e.m().StartQueue("q1"));
  bool second = e.waitFor(b, [](const Download& d) { return d.Status == "completed"; });
  std::string firstThen = e.get(a).Status;
  bool running = stateOf(e.m(), "q1").Running;
  slow.release();
  EXPECT_TRUE(second) << "the second member waited for the first: " << e.get(b).Status;
  EXPECT_EQ(firstThen, "downloading");
  EXPECT_TRUE(running);
  EXPECT_TRUE(e.waitFor(a, [](const Download& d) { return d.Status == "completed"; }));
}

TEST(Queue, ReorderPutsListedMembersFirstAndKeepsTheRestInOrder) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  ASSERT_FALSE(addQueue(*f.m, queueCfg("other", 1)));
  auto add = [&](const std::string& name, const std::string& queue) {
    AddRequest r;
    r.URL = "http://127.0.0.1:1/" + name;
    r.Queue = queue;
    return f.m->Add(r)->d.ID;
  };
  std::string a = add("a.bin", "main"), stranger = add("s.bin", "other"), b = add("b.bin", "main"),
              c = add("c.bin", "main");
  std::int64_t strangerPos = f.m->Get(stranger)->QPos;
  std::uint64_t rev = f.m->Rev();
  f.m->ReorderQueue("main", {c, "000000000000", c, stranger, a});
  EXPECT_EQ(f.m->Get(c)->QPos, 1);
  EXPECT_EQ(f.m->Get(a)->QPos, 2);
  EXPECT_EQ(f.m->Get(b)->QPos, 3);
  EXPECT_EQ(f.m->Get(stranger)->QPos, strangerPos) << "a member of another queue is left alone";
  EXPECT_GT(f.m->Rev(), rev);
  auto snap = f.m->TakeSnapshot(rev);
  std::vector<std::string> changed;
  for (auto& v : snap.Items) changed.push_back(v.d.ID);
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> moved = {a, c};  // b kept its position 3
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(changed, moved) << "the moved members, and only they, are in the change list";
  // An unknown queue changes nothing.
  rev = f.m->Rev();
  f.m->ReorderQueue("nope", {a, b});
  EXPECT_EQ(f.m->Rev(), rev);
}

// Starting a queue queues its paused and failed members again; pausing a
// running member lets the next one in; stopping the queue pauses the running
// one and leaves the waiting ones queued.
TEST(Queue, StartAndStopByHand) {
  OpsEnv e;
  ASSERT_FALSE(addQueue(e.m(), queueCfg("q1", 1)));
  EXPECT_EQ(e.m().StartQueue("nope").message(), "unknown queue");
  EXPECT_FALSE(e.m().StopQueue("nope"));

  std::string paused = e.make("paused");
  std::string failed = e.make("error");
  std::string finished = e.make("completed");
  std::string waiting = e.make("queued");
  for (auto& id : {paused, failed, finished, waiting}) {
    Patch p;
    p.Queue = "q1";
    ASSERT_FALSE(e.m().Update(id, p));
  }
  ASSERT_FALSE(e.m().StartQueue("q1"));
  // The first by position runs; the others wait; the completed one stays.
  EXPECT_TRUE(isActive(e.get(paused).Status)) << e.get(paused).Status;
  Download f = e.get(failed);
  EXPECT_EQ(f.Status, "queued");
  EXPECT_EQ(f.Retries, 0);
  EXPECT_EQ(f.RetryAt, 0);
  EXPECT_EQ(e.get(waiting).Status, "queued");
  EXPECT_EQ(e.get(finished).Status, "completed");
  QueueState st = stateOf(e.m(), "q1");
  EXPECT_EQ(st.Total, 3);
  EXPECT_EQ(st.Waiting, 2);
  EXPECT_EQ(st.Active, 1);

  // The user pauses the running member: it stays out of the queue's way.
  ASSERT_FALSE(e.m().Pause(paused));
  Download p = e.get(paused);
  EXPECT_EQ(p.Status, "paused");
  EXPECT_TRUE(p.QueueSkip);
  ASSERT_TRUE(e.waitFor(failed, [](const Download& d) { return isActive(d.Status); }));
  // A waiting member paused by the user is skipped too.
  ASSERT_FALSE(e.m().Pause(waiting));
  EXPECT_TRUE(e.get(waiting).QueueSkip);

  ASSERT_FALSE(e.m().StopQueue("q1"));
  Download stopped = e.get(failed);
  EXPECT_EQ(stopped.Status, "paused");
  EXPECT_FALSE(stopped.QueueSkip);
  EXPECT_FALSE(stateOf(e.m(), "q1").Running);

  // Starting again clears the skips.
  ASSERT_FALSE(e.m().StartQueue("q1"));
  EXPECT_FALSE(e.get(paused).QueueSkip);
  EXPECT_FALSE(e.get(waiting).QueueSkip);
}

// A member waiting for its retry time is passed over without blocking the
// members behind it, and the queue does not end while it waits.
TEST(Queue, MemberWaitingForItsRetryDoesNotBlockOrEndTheQueue) {
  OpsEnv e;
  ASSERT_FALSE(addQueue(e.m(), queueCfg("q1", 1)));
  EventLog log;
  log.attach(e.m());
  auto& flaky = e.srv.add("/flaky.bin", Content::pattern(64 << 10, 1));
  flaky.fixedStatus(503);
  e.srv.add("/ok.bin", Content::pattern(64 << 10, 2));
  std::string first = e.add(false, "/flaky.bin", "q1");
  std::string second = e.add(false, "/ok.bin", "q1");
  ASSERT_FALSE(e.m().StartQueue("q1"));
  ASSERT_TRUE(e.waitFor(first, [](const Download& d) { return d.Status == "queued" && d.Retries == 1; }));
  Download waiting = e.get(first);
  EXPECT_GT(waiting.NotBefore, 0);
  EXPECT_EQ(waiting.RetryAt, 0);
  ASSERT_TRUE(e.f.waitStatus(second, "completed"));
  EXPECT_TRUE(stateOf(e.m(), "q1").Running);
  EXPECT_TRUE(log.of("queueDone").empty());
  EXPECT_EQ(e.get(first).Status, "queued") << "started before its time";

  flaky.fixedStatus(0);
  e.f.clock->advance(11s);
  ASSERT_TRUE(e.f.waitStatus(first, "completed"));
  ASSERT_TRUE(eventually([&] { return log.of("queueDone").size() == 1; }));
  EXPECT_FALSE(stateOf(e.m(), "q1").Running);
}

// A queue runs its done action only after a download it ran has finished
// since it was started: a start (by hand or by schedule) with nothing to
// run, or with runs that all failed, must not quit the program or power the
// computer off.
TEST(Queue, DoneActionOnlyAfterAFinishedDownload) {
  OpsEnv e;
  ASSERT_FALSE(addQueue(e.m(), queueCfg("q1", 2, "shutdown")));
  EventLog log;
  log.attach(e.m());
  auto doneActions = [&] {
    std::vector<std::string> out;
    for (auto& ev : log.of("queueDone")) out.push_back(ev.Action);
    return out;
  };
  auto stopped = [&] { return eventually([&] { return !stateOf(e.m(), "q1").Running; }); };

  // Nothing to run: only a completed member.
  std::string finished = e.make("completed");
  Patch p;
  p.Queue = "q1";
  ASSERT_FALSE(e.m().Update(finished, p));
  ASSERT_FALSE(e.m().StartQueue("q1"));
  ASSERT_TRUE(stopped());

  // The only member it runs fails for good.
  e.srv.add("/gone.bin", Content::pattern(1 << 10, 3)).fixedStatus(404);
  std::string failing = e.add(false, "/gone.bin", "q1");
  ASSERT_FALSE(e.m().StartQueue("q1"));
  ASSERT_TRUE(e.waitFor(failing, [](const Download& d) { return d.Status == "error" && d.RetryAt == 0; }));
  ASSERT_TRUE(stopped());
  ASSERT_TRUE(eventually([&] { return log.of("queueDone").size() == 2; }));
  EXPECT_EQ(doneActions(), (std::vector<std::string>{"", ""}));

  // A member that finishes lets the action run at the end.
  e.res.bytesPerSecond(0);
  std::string ok = e.add(false, "/file.bin", "q1");
  ASSERT_FALSE(e.m().StartQueue("q1"));
  ASSERT_TRUE(e.f.waitStatus(ok, "completed"));
  ASSERT_TRUE(stopped());
  e.f.close();  // delivers any event still on its way
  EXPECT_EQ(doneActions(), (std::vector<std::string>{"", "", "shutdown"}));
}

// ---- schedules ----

// Epoch seconds of 00:00 UTC on Friday 5 January 2024.
constexpr std::int64_t kFriday = 1704412800;
constexpr std::int64_t kDay = 86400;

std::int64_t at(int dayFromFriday, int h, int m, int s) {
  return kFriday + dayFromFriday * kDay + h * 3600 + m * 60 + s;
}

system_clock::time_point tp(std::int64_t epochSec) { return system_clock::time_point(std::chrono::seconds(epochSec)); }

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ScheduleTest, TimeOfDayOnTheSameCalendarDay) {
  auto t = tp(at(0, 15, 30, 12));
  EXPECT_EQ(hhmmToday(t, "23:00"), tp(at(0, 23, 0, 0)));
  EXPECT_EQ(hhmmToday(t, "00:00"), tp(at(0, 0, 0, 0)));
  EXPECT_EQ(hhmmToday(tp(at(1, 23, 59, 59)), "07:05"), tp(at(1, 7, 5, 0)));
  for (const char* bad : {"", "7:00", "24:00", "12:60", "ab:cd", "12:000"}) EXPECT_FALSE(hhmmToday(t, bad)) << bad;

  struct Case {
    std::int64_t prev, now;
    const char* text;
    bool want;
  } cases[] = {
      {at(0, 22, 59, 59), at(0, 23, 0, 0), "23:00", true},   // lands exactly on it
      {at(0, 22, 59, 0), at(0, 23, 0, 30), "23:00", true},
      {at(0, 23, 0, 0), at(0, 23, 0, 1), "23:00", false},    // was already there
      {at(0, 22, 0, 0), at(0, 22, 59, 59), "23:00", false},  // not yet
      {at(1, 23, 59, 58), at(2, 0, 0, 1), "00:00", true},    // across midnight
      {at(1, 23, 59, 58), at(2, 0, 0, 1), "23:59", false},   // today's 23:59 is ahead
      {at(0, 22, 59, 59), at(0, 23, 0, 0), "bad", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crossed(tp(c.prev), tp(c.now), c.text), c.want) << c.prev << " " << c.now << " " << c.text;
}

// A weekday queue from 23:00 to 07:00 and a Sunday queue starting at midnight,
// stepped through a weekend with the test clock: starts only on their days,
// stops every day, and neither acts after a sleep of more than 10 minutes.
TEST_F(ScheduleTest, StartsAndStopsAtTheSteppedTimes) {
  OpsEnv e;
  auto weekdays = queueCfg("wk", 1);
  weekdays.Schedule.Enabled = true;
  weekdays.Schedule.Start = "23:00";
  weekdays.Schedule.Days = {1, 2, 3, 4, 5};
  weekdays.Schedule.StopOn = true;
  weekdays.Schedule.Stop = "07:00";
  auto sunday = queueCfg("sun", 1);
  sunday.Schedule.Enabled = true;
  sunday.Schedule.Start = "00:00";
  sunday.Schedule.Days = {0};
  sunday.Schedule.StopOn = true;
  sunday.Schedule.Stop = "01:00";
  ASSERT_FALSE(addQueue(e.m(), weekdays));
  ASSERT_FALSE(addQueue(e.m(), sunday));
  // One endless member each keeps a started queue running.
  e.res.bytesPerSecond(2048);
  std::string wkMember = e.add(false, "/file.bin", "wk");
  std::string sunMember = e.add(false, "/file.bin", "sun");

  auto landAt = [&](std::int64_t epochSec) {
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
    e.f.clock->offsetMs = epochSec * 1000 - real;
  };
  struct Step {
    const char* what;
    std::int64_t from, to;  // the clock lands at from, one tick, then moves to `to`
    bool wk, sun;           // running afterwards
  } steps[] = {
      {"Friday 23:00 starts the weekday queue", at(0, 22, 59, 50), at(0, 23, 0, 5), true, false},
      {"Saturday 07:00 stops it", at(1, 6, 59, 50), at(1, 7, 0, 5), false, false},
      {"Saturday 23:00 is not a weekday", at(1, 22, 59, 50), at(1, 23, 0, 5), false, false},
      {"midnight into Sunday starts the Sunday queue", at(1, 23, 59, 50), at(2, 0, 0, 5), false, true},
      {"Sunday 01:00 stops it", at(2, 0, 59, 50), at(2, 1, 0, 5), false, false},
      {"Sunday 23:00 is not a weekday", at(2, 22, 59, 50), at(2, 23, 0, 5), false, false},
      {"Monday 07:00 with nothing running", at(3, 6, 59, 50), at(3, 7, 0, 5), false, false},
      {"Monday: asleep from 22:50 to 23:01", at(3, 22, 50, 0), at(3, 23, 1, 0), false, false},
      {"Tuesday 23:00 starts it again", at(4, 22, 59, 50), at(4, 23, 0, 5), true, false},
      {"Wednesday: a nine-minute sleep across 07:00 still stops", at(5, 6, 59, 0), at(5, 7, 8, 0), false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    landAt(s.from);
    e.m().tickSchedules();
    e.f.clock->advance(std::chrono::seconds(s.to - s.from));
    e.m().tickSchedules();
    // The crossing tick may be the manager's own; its start or stop then
    // finishes on the tick thread.
    EXPECT_TRUE(eventually([&] { return stateOf(e.m(), "wk").Running == s.wk; }, 10s));
    EXPECT_TRUE(eventually([&] { return stateOf(e.m(), "sun").Running == s.sun; }, 10s));
    e.m().tickSchedules();  // later ticks of the same minute change nothing
    EXPECT_EQ(stateOf(e.m(), "wk").Running, s.wk);
    EXPECT_EQ(stateOf(e.m(), "sun").Running, s.sun);
    EXPECT_TRUE(e.waitFor(wkMember, [&](const Download& d) { return isActive(d.Status) == s.wk; }, 10s));
    EXPECT_TRUE(e.waitFor(sunMember, [&](const Download& d) { return isActive(d.Status) == s.sun; }, 10s));
  }
}

}  // namespace
