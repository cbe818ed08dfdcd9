#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vtl/log.hpp"
#include "support/tempdir.hpp"

using vtl::app::Logger;
using vtl::app::openLog;
using vtl::test::slurp;
using vtl::test::spit;
using vtl::test::TempDir;

namespace {

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool hasStamp(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The messages of a log's lines, checking that each line has its stamp.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(hasStamp(l)) << l.substr(0, 80);
    out.push_back(l.size() > 20 ? l.substr(20) : "");
  }
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');
  }
  return out;
}

}  // namespace

TEST(Log, RotatesOnlyPastTheLimit) {
  struct Case {
    long long size;
    bool rotated;
  };
  for (Case c : {Case{3 * 1024 * 1024, true}, Case{vtl::app::kLogRotateSize, false}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string old(static_cast<size_t>(c.size), 'o');
    spit(dir.file("vtl.log"), old);
    spit(dir.file("vtl.log.1"), "ancient");
    Logger log = openLog(dir.path());
    log.log("fresh");
    log.close();
    std::string cur = slurp(dir.file("vtl.log"));
    if (c.rotated) {
      EXPECT_EQ(slurp(dir.file("vtl.log.1")), old);
      EXPECT_EQ(messages(cur), std::vector<std::string>{"fresh"});
    } else {
      EXPECT_EQ(slurp(dir.file("vtl.log.1")), "ancient");
      ASSERT_GT(cur.size(), old.size());
      EXPECT_EQ(cur.compare(0, old.size(), old), 0);
      EXPECT_EQ(cur.substr(cur.size() - 6), "fresh\n");
    }
  }
}

TEST(Log, FileIsPrivateAndAppended) {
  TempDir dir;
  Logger first = openLog(dir.path());
  first.logf("run %d", 1);
  first.close();
  Logger second = openLog(dir.path());
  second.logf("run %d of %s", 2, "many");
  second.close();
  std::string text = slurp(dir.file("vtl.log"));
  EXPECT_EQ(messages(text), (std::vector<std::string>{"run 1", "run 2 of many"}));
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("vtl.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, LineFormatInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1709622489);  // 2024-03-05 07:08:09 UTC
  EXPECT_EQ(vtl::app::formatLogLine(t, "hello"), "2024/03/05 07:08:09 hello\n");
  EXPECT_EQ(vtl::app::formatLogLine(t, "ends already\n"), "2024/03/05 07:08:09 ends already\n");
  EXPECT_EQ(vtl::app::formatLogLine(t, ""), "2024/03/05 07:08:09 \n");
  ::setenv("TZ", "UTC-7", 1);  // seven hours east of UTC
  ::tzset();
  EXPECT_EQ(vtl::app::formatLogLine(t, "x"), "2024/03/05 14:08:09 x\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, UnopenableLogAndClosedLogDropLines) {
  TempDir dir;
  Logger missing = openLog(dir.file("no/such/folder"));
  EXPECT_FALSE(missing.isOpen());
  missing.logf("dropped %s", "quietly");
  missing.close();

  Logger log = openLog(dir.path());
  auto sink = log.sink();
  std::function<void(const std::string&)> direct = log;  // a Logger is a sink itself
  sink("kept");
  direct("also kept");
  log.close();
  sink("after close");
  EXPECT_FALSE(log.isOpen());
  std::string text = slurp(dir.file("vtl.log"));
  EXPECT_NE(text.find("kept\n"), std::string::npos);
  EXPECT_NE(text.find("also kept\n"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  TempDir dir;
  Logger log = openLog(dir.path());
  constexpr int kThreads = 8, kLines = 300;
  const std::string filler(500, 'x');  // long lines make a torn write visible
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.logf("t%d i%d %s end", t, i, filler.c_str());
      });
  }
  log.close();
  std::vector<std::string> lines = messages(slurp(dir.file("vtl.log")));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d i%d %n", &t, &i, &used), 2) << l.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(l.substr(static_cast<size_t>(used)), filler + " end") << l.substr(0, 80);
    EXPECT_EQ(i, next[t]++);  // each thread's lines come in its own order
  }
}
