// The real program on a temporary data folder: command line, the lock,
// orderly exit on a signal, and the crash report.
#include <gtest/gtest.h>

#include <signal.h>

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
