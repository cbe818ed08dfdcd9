/*
 * Checks how the argument list is turned into CliOptions. A table runs parseCommandLine over one
 * list per row and compares the resulting fields, or the error text when the row expects a
 * failure. Two more tests cover what a caller relies on: help is told apart from real errors by
 * its sentinel, and the usage text names the options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vtl/cli.hpp"

using vtl::app::CliOptions;
using vtl::app::parseCommandLine;

namespace {

// One row of the table. argv starts at the first argument, without the program name. Rows that
// expect an error leave want at its defaults, as it is not read.
struct CliCase {
  const char* name;
  std::vector<std::string> argv;
  CliOptions want;    // compared when err is empty
  std::string err;    // expected error message
};

// Starts from default options and changes the fields named in the row, so a row also proves that
// the others were left alone. It takes a plain function pointer, so the lambdas passed in cannot
// capture.
CliOptions with(void (*set)(CliOptions&)) {
  CliOptions o;
  set(o);
  return o;
}

// Options start with one or two dashes, and messages show them with one. A value follows after =
// or as the next argument, even one that starts with a dash; a bool takes a value through = only,
// so -no-ui false leaves false as a positional argument. Options end at the first positional
// argument or at --, and the rest is kept as it stands. Port 94810 is a readable number but above
// 65535, while 0 is allowed.
const CliCase kCases[] = {
    {"empty", {}, {}, ""},
    {"one dash equals", {"-data-dir=/tmp/d"}, with([](CliOptions& o) { o.dataDir = "/tmp/d"; }), ""},
    {"two dashes next argument", {"--data-dir", "/tmp/d"}, with([](CliOptions& o) { o.dataDir = "/tmp/d"; }), ""},
    {"next argument may start with a dash", {"-data-dir", "-x"}, with([](CliOptions& o) { o.dataDir = "-x"; }), ""},
    {"empty value after equals", {"--data-dir="}, {}, ""},
    {"port", {"--port", "28650"}, with([](CliOptions& o) { o.port = 28650; }), ""},
    {"port equals, hex", {"-port=0x10"}, with([](CliOptions& o) { o.port = 16; }), ""},
    {"bools alone", {"-no-ui", "--minimized", "-quit", "--version", "-print-url"},
     with([](CliOptions& o) { o.noUI = o.minimized = o.quit = o.version = o.printURL = true; }), ""},
    {"bool with values", {"--no-ui=true", "-quit=1", "-version=false", "--minimized=0"},
     with([](CliOptions& o) { o.noUI = o.quit = true; }), ""},
    {"bool does not take the next argument", {"-no-ui", "false"},
     with([](CliOptions& o) { o.noUI = true; o.args = {"false"}; }), ""},
    {"last one wins", {"-port=1", "-port=2"}, with([](CliOptions& o) { o.port = 2; }), ""},
    {"stop at first positional", {"-quit", "https://a.example/f", "-no-ui"},
     with([](CliOptions& o) { o.quit = true; o.args = {"https://a.example/f", "-no-ui"}; }), ""},
    {"lone dash is positional", {"-", "-quit"}, with([](CliOptions& o) { o.args = {"-", "-quit"}; }), ""},
    {"double dash ends options and is dropped", {"-no-ui", "--", "-quit", "--"},
     with([](CliOptions& o) { o.noUI = true; o.args = {"-quit", "--"}; }), ""},
    {"unknown option", {"-x"}, {}, "flag provided but not defined: -x"},
    {"unknown option with value", {"--colour=red"}, {}, "flag provided but not defined: -colour"},
    {"missing value", {"-data-dir"}, {}, "flag needs an argument: -data-dir"},
    {"missing port", {"--port"}, {}, "flag needs an argument: -port"},
    {"bad port", {"-port", "abc"}, {}, "invalid value \"abc\" for flag -port: parse error"},
    {"port out of range", {"-port=99999999999"}, {}, "invalid value \"99999999999\" for flag -port: value out of range"},
    {"port past 16 bits", {"--port", "94810"}, {}, "invalid value \"94810\" for flag -port: not a port between 1 and 65535"},
    {"port zero is the default ports", {"--port=0"}, with([](CliOptions& o) { o.port = 0; }), ""},
    {"port negative", {"--port=-1"}, {}, "invalid value \"-1\" for flag -port: not a port between 1 and 65535"},
    {"highest port", {"--port", "65535"}, with([](CliOptions& o) { o.port = 65535; }), ""},
    {"bad bool", {"-no-ui=maybe"}, {}, "invalid boolean value \"maybe\" for -no-ui: parse error"},
    {"help short", {"-h"}, {}, "help requested"},
    {"help long", {"--help"}, {}, "help requested"},
    {"help one dash", {"-help"}, {}, "help requested"},
    {"three dashes", {"---port=1"}, {}, "bad flag syntax: ---port=1"},
    {"error after good options", {"-no-ui", "-bogus", "x"}, {}, "flag provided but not defined: -bogus"},
};

}  // namespace

TEST(CommandLine, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseCommandLine(c.argv);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // An error result holds no options to compare.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dataDir, c.want.dataDir);
    EXPECT_EQ(r->port, c.want.port);
    EXPECT_EQ(r->noUI, c.want.noUI);
    EXPECT_EQ(r->minimized, c.want.minimized);
    EXPECT_EQ(r->quit, c.want.quit);
    EXPECT_EQ(r->version, c.want.version);
    EXPECT_EQ(r->printURL, c.want.printURL);
    EXPECT_EQ(r->args, c.want.args);
  }
}

TEST(CommandLine, HelpIsTheHelpSentinel) {
  auto r = parseCommandLine({"--help"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vtl::app::ErrHelp));
  // Other failures must not match, or a mistyped option would be taken for a request for help.
  EXPECT_FALSE(parseCommandLine({"-x"}).error().is(vtl::app::ErrHelp));
}

TEST(CommandLine, UsageListsEveryOptionWithItsHelp) {
  std::string u = vtl::app::optionUsage();
  for (const char* want : {"-data-dir string", "folder for settings and state (default: per-user folder)",
                           "-port int", "first free of 28640-28644", "-no-ui", "never open a window",
                           "-minimized", "-quit", "ask the running VTL to exit", "-version", "-print-url",
                           "print the address of a window instead of opening it"})
    EXPECT_NE(u.find(want), std::string::npos) << want;
}
