// The real program on a temporary data folder: command line, the lock,
// orderly exit on a signal, and the crash report.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

TEST(Shell, CommandLineExitCodes) {
  VtlHome h;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, "Vantrel 1.0.3\n", ""},
      {{"-version"}, 0, "Vantrel 1.0.3\n", ""},
      {{"--bogus"}, 2, "", "vtl: flag provided but not defined: -bogus\n"},
      {{"-h"}, 2, "", "vtl: "},
      {{"--port"}, 2, "", "vtl: flag needs an argument"},
      {{"--port", "70000"}, 2, "", "vtl: invalid value \"70000\" for flag -port"},
      {{"--pick-folder", "--version"}, 2, "", ""},
      {{"--data-dir", h.data, "--quit"}, 0, "", ""},
  };
  for (auto& c : cases) {
    std::string out, err;
    int rc = runToEnd(VTL_BINARY, c.args, h.env(), h.root.path(), &out, &err);
    EXPECT_EQ(rc, c.code) << c.args[0];
    EXPECT_EQ(out, c.out) << c.args[0];
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.args[0] << ": " << err;
    if (c.code == 2 && !c.err.empty()) {
      EXPECT_NE(err.find("-data-dir"), std::string::npos) << "option list";
    }
  }
  // "--version" never touched the data folder; "--quit" created it but ran nothing.
  EXPECT_FALSE(exists(h.data + "/vtl.log"));
}

TEST(Shell, SecondCopyHandsOverAndSigtermEndsInOrder) {
  VtlHome h;
  Child first(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("data in")) << first.err();

  // A second start on the same folder runs no second manager: it asks the
  // running copy to show its window and ends.
  std::string err;
  EXPECT_EQ(runToEnd(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path(), nullptr, &err), 0) << err;
  EXPECT_EQ(h.log().find("starting"), h.log().rfind("starting")) << "only one copy started";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.err();
  EXPECT_NE(h.log().find(" exiting\n"), std::string::npos);
  EXPECT_TRUE(exists(h.data + "/state.json"));
  EXPECT_TRUE(exists(h.data + "/config.json"));
  EXPECT_EQ(slurp(h.data + "/crash.log"), "");

  // The lock is free again: a new copy starts, and logs nothing about a failure.
  Child again(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(eventually([&] {
    auto log = h.log();
    return log.find("data in") != log.rfind("data in");  // a second start logged
  })) << again.err();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(30s), 0);
  EXPECT_EQ(h.log().find("ended with a failure"), std::string::npos);
}

TEST(Shell, FatalSignalLeavesACrashReportThatTheNextStartMovesAside) {
  VtlHome h;
  {
    Child c(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
    ASSERT_TRUE(h.logHas("data in")) << c.err();
    c.signal(SIGSEGV);
    EXPECT_EQ(c.wait(30s), 128 + SIGSEGV) << c.err();
  }
  std::string report = slurp(h.data + "/crash.log");
  EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;

  Child next(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  std::string prev = h.data + "/crash-prev.log";
  ASSERT_TRUE(h.logHas("the report is in " + prev)) << h.log();
  EXPECT_EQ(slurp(prev), report);
  EXPECT_EQ(slurp(h.data + "/crash.log"), "");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(30s), 0);
}

TEST(Shell, SighupQuitsInOrder) {
  VtlHome h;
  Child c(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("data in")) << c.err();
  ASSERT_TRUE(eventually([&] { return exists(h.data + "/instance.json"); }));
  c.signal(SIGHUP);
  EXPECT_EQ(c.wait(30s), 0) << c.err();
  EXPECT_FALSE(exists(h.data + "/instance.json"));
  EXPECT_NE(h.log().find(" exiting\n"), std::string::npos);
}

TEST(Shell, DataFolderMustBeLockableAndPrivate) {
  struct stat st{};
  // Another copy cannot be told from a lock that cannot be had at all, so
  // the program refuses to run rather than run unlocked.
  {
    VtlHome h;
    std::filesystem::create_directories(h.data + "/vtl.lock");
    std::string err;
    EXPECT_EQ(runToEnd(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path(), nullptr, &err, 15s), 1);
    EXPECT_EQ(err.rfind("Vantrel: Cannot lock the data folder " + h.data + ": ", 0), 0u) << err;
    EXPECT_FALSE(exists(h.data + "/vtl.log"));
  }
  // A folder of this user that others may write to is made private.
  {
    VtlHome h;
    std::filesystem::create_directories(h.data);
    ASSERT_EQ(::chmod(h.data.c_str(), 0777), 0);
    Child c(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
    ASSERT_TRUE(h.logHas("data in")) << c.err();
    ASSERT_EQ(::stat(h.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(30s), 0);
  }
  // One of another user is refused (only root can make one here).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  VtlHome h;
  std::filesystem::create_directories(h.data);
  ASSERT_EQ(::chown(h.data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(h.data.c_str(), 0777), 0);
  std::string err;
  EXPECT_EQ(runToEnd(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path(), nullptr, &err, 15s), 1);
  EXPECT_EQ(err, "Vantrel: Cannot use the data folder " + h.data +
                     ": it belongs to another user and others may write to it\n");
  EXPECT_FALSE(exists(h.data + "/vtl.lock"));
}
