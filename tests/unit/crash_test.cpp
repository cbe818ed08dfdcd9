/*
 * Lets child processes crash on purpose and checks the report they leave in crash.log. Most tests
 * install the handlers in a forked child through runChild, which hands back the wait status and
 * the child's standard error; the parent then reads the files in a temporary folder. Tests about
 * several runs go through startUp, which also opens the log, so a note about an earlier crash
 * lands in vtl.log. The overflow on a thread needs a freshly started program, so this test binary
 * runs itself again and passes the folder in VTL_CRASH_DIR.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vtl/crash.hpp"
#include "cmd/vtl/log.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using vtl::app::keepCrashReport;
using vtl::app::openLog;
using vtl::test::slurp;
using vtl::test::spit;
using vtl::test::TempDir;

namespace {

struct ChildEnd {
  int status = 0;
  std::string err;  // the child's standard error
};

// Runs body in a forked child (which installs handlers and may crash, so the
// test process stays clean) and returns how it ended.
ChildEnd runChild(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // A body that returns is followed by _exit(0), which keeps the child from running on into the
    // remaining tests and the parent's exit handlers.
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[4096];
  // End of file comes once every copy of the write end is closed, so the parent has to close its
  // own first. Reading before waitpid matters too: a child that writes more than the pipe holds
  // would block and never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    end.err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

// The handlers stay installed after this returns and the log is closed, so a signal raised next is
// still reported.
void startUp(const std::string& dir) {
  auto log = openLog(dir);
  keepCrashReport(dir, log);
  log.close();
}

// Stack lines as backtrace_symbols_fd writes them end in "[0x...]".
int frameCount(const std::string& report) {
  int n = 0;
  for (size_t at = report.find("[0x"); at != std::string::npos; at = report.find("[0x", at + 1)) ++n;
  return n;
}

// Being volatile, it keeps the compiler from treating the recursion below as endless and changing
// it.
volatile bool gDeeper = true;

// Each call holds at least 1024 bytes, so an 8 MiB stack is used up in fewer than 8192 calls. The
// addition after the inner call keeps it from being a tail call, which could be turned into a loop
// that needs no stack.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (!gDeeper) return pad[0];
  return recurse(depth + 1) + pad[0];
}

// Address 8 lies in the first page, which is normally not mapped, and it must match the "0x8" the
// test looks for. The volatile variable hides the constant from the compiler.
void badStore() {
  volatile std::uintptr_t addr = 8;
  *reinterpret_cast<volatile int*>(addr) = 1;
}

}  // namespace

TEST(CrashReport, FatalFailureLeavesReportInFileAndOnStderr) {
  // The signal is the one the process must finally die of, and mustContain has to appear both in
  // the file and on standard error.
  struct Case {
    const char* name;
    std::function<void()> fail;
    int signal;
    std::string mustContain;
  };
  const Case cases[] = {
      {"raised SIGSEGV", [] { ::raise(SIGSEGV); }, SIGSEGV, "fatal signal SIGSEGV"},
      {"invalid store", badStore, SIGSEGV, "fatal signal SIGSEGV (invalid memory access) at address 0x8"},
      {"stack overflow", [] { recurse(0); }, SIGSEGV, "fatal signal SIGSEGV"},
      {"abort", [] { std::abort(); }, SIGABRT, "fatal signal SIGABRT"},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("disk on fire"); }).join(); },
       SIGABRT, "uncaught exception of type std::runtime_error: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildEnd end = runChild([&] {
      keepCrashReport(dir.path(), nullptr);
      c.fail();
    });
    // Reporting must not swallow the failure: the child still has to end by the signal itself, not
    // by a normal exit.
    ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status << "\n" << end.err;
    EXPECT_EQ(WTERMSIG(end.status), c.signal);
    std::string report = slurp(dir.file("crash.log"));
    EXPECT_NE(report.find(c.mustContain), std::string::npos) << report;
    EXPECT_NE(report.find("stack of the failing thread"), std::string::npos);
    EXPECT_GE(frameCount(report), 3) << report;
    // An uncaught exception ends in abort, so SIGABRT follows a report that is already written.
    // Searching from the end mark shows whether that signal added a second one.
    EXPECT_EQ(report.find("fatal signal SIGABRT", report.find("*** end")), std::string::npos)
        << "reported twice:\n" << report;
    EXPECT_NE(end.err.find(c.mustContain), std::string::npos) << end.err;
    EXPECT_GE(frameCount(end.err), 3);
  }
}

// Started as a program of its own by the test below (it is skipped
// otherwise): a thread that overflows its stack.
TEST(CrashReport, DISABLED_OverflowOnAThread) {
  const char* dir = std::getenv("VTL_CRASH_DIR");
  // Without the folder the test skips, so a plain run of all disabled tests does not crash here.
  if (!dir) GTEST_SKIP();
  keepCrashReport(dir, nullptr);
  std::thread([] { recurse(0); }).join();
}

TEST(CrashReport, StackOverflowOnAnyThreadIsReported) {
  TempDir dir;
  // A sanitizer gives its threads signal stacks of its own; without them the
  // program's own start of every thread is what is tested.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {"VTL_CRASH_DIR=" + dir.path(),
                                  "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":use_sigaltstack=0"};
  std::string out, err;
  // gtest leaves out tests named DISABLED_ even when the filter names them, hence the second flag.
  int rc = vtl::test::runToEnd("/proc/self/exe",
                               {"--gtest_filter=CrashReport.DISABLED_OverflowOnAThread",
                                "--gtest_also_run_disabled_tests"},
                               env, dir.path(), &out, &err);
  // Death by a signal comes back as 128 plus its number: SIGSEGV is 11 on Linux, which gives 139.
  EXPECT_EQ(rc, 128 + SIGSEGV) << out << err;
  std::string report = slurp(dir.file("crash.log"));
  EXPECT_NE(report.find("fatal signal SIGSEGV"), std::string::npos) << report << err;
  EXPECT_NE(report.find("stack of the failing thread"), std::string::npos);
  EXPECT_GE(frameCount(report), 3) << report;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CrashReport, ReportHasEveryThreadsStack) {
  TempDir dir;
  ChildEnd end = runChild([&] {
    keepCrashReport(dir.path(), nullptr);
    // Nothing is written and the write end stays open, so the reads get neither data nor end of
    // file.
    int never[2];
    if (::pipe(never) != 0) ::_exit(5);
    auto park = [&] {
      char c;
      (void)::read(never[0], &c, 1);  // blocks until the process ends
    };
    std::thread(park).detach();
    std::thread(park).detach();
    std::thread([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);  // cannot be asked for its stack
      park();
    }).detach();
    timespec settle{0, 50 * 1000 * 1000};  // let the threads reach their read
    ::nanosleep(&settle, nullptr);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(end.status)) << end.err;
  EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
  std::string report = slurp(dir.file("crash.log"));
  EXPECT_EQ(countOf(report, "stack of the failing thread:\n"), 1) << report;
  // Besides the failing thread there are three: the two parked ones give a stack, the one with its
  // signals blocked is listed as giving none.
  EXPECT_EQ(countOf(report, "stack of thread "), 2) << report;
  EXPECT_EQ(countOf(report, " gave no stack\n"), 1) << report;
  // Three stacks are printed, so nine lines means three for each on average.
  EXPECT_GE(frameCount(report), 9) << report;
}

TEST(CrashReport, NextStartMovesReportAsideAndLogsWhere) {
  TempDir dir;
  // An older report is already in place, so the move has to replace it.
  spit(dir.file("crash-prev.log"), "older report");
  ChildEnd crashed = runChild([&] {
    startUp(dir.path());
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  const std::string report = slurp(dir.file("crash.log"));
  ASSERT_FALSE(report.empty());

  ChildEnd next = runChild([&] { startUp(dir.path()); });
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.err;
  EXPECT_EQ(slurp(dir.file("crash-prev.log")), report);
  EXPECT_EQ(slurp(dir.file("crash.log")), "");
  std::string log = slurp(dir.file("vtl.log"));
  EXPECT_NE(log.find("the previous run of VTL ended with a failure of the program; the report is in " +
                     dir.file("crash-prev.log") + "\n"),
            std::string::npos)
      << log;
}

TEST(CrashReport, NormalRunLeavesEmptyPrivateReportAndNoMention) {
  TempDir dir;
  // The second run finds the empty crash.log of the first and must not take it for a report.
  for (int run = 0; run < 2; ++run) {
    ChildEnd end = runChild([&] { startUp(dir.path()); });
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.err;
  }
  EXPECT_EQ(slurp(dir.file("crash.log")), "");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(vtl::test::exists(dir.file("crash-prev.log")));
  EXPECT_EQ(slurp(dir.file("vtl.log")), "");
}

TEST(CrashReport, UnwritableFolderIsSkippedQuietly) {
  TempDir dir;
  const std::string missing = dir.file("gone");
  // The child reports through its exit code, since its memory is not shared with the parent: 3
  // means that something was logged.
  ChildEnd end = runChild([&] {
    std::string logged;
    keepCrashReport(missing, [&](const std::string& m) { logged += m; });
    ::_exit(logged.empty() ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(end.status));
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
}
