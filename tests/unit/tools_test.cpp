// Where an outside tool is found: the setting, the data folder's tools, the
// tools beside the program, the PATH, in that order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/tools.hpp"
#include "support/tempdir.hpp"

using namespace vtl::core;
using namespace vtl::test;

namespace {

std::string tool(const std::string& path) {
  spit(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(ToolPath, FirstHitWinsInItsOrder) {
  TempDir d;
  for (const char* sub : {"/set", "/data", "/data/tools", "/app", "/app/tools", "/bin1", "/bin2"})
    ::mkdir((d.path() + sub).c_str(), 0755);
  std::string setting = tool(d.file("set/my-ffmpeg"));
  std::string inData = tool(d.file("data/tools/ffmpeg"));
  std::string besideApp = tool(d.file("app/tools/ffmpeg"));
  std::string onPath = tool(d.file("bin2/ffmpeg"));
  std::string pathVar = d.file("bin1") + ":" + d.file("bin2");

  toolRoots all{setting, d.file("data"), d.file("app/vtl"), pathVar};
  EXPECT_EQ(toolPathFrom("ffmpeg", all), setting);
  toolRoots r = all;
  r.setting = "  " + d.file("set") + " ";  // a folder is no tool
  EXPECT_EQ(toolPathFrom("ffmpeg", r), inData);
  r.setting = d.file("set/missing");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), inData);
  r.dataDir = d.file("nowhere");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), besideApp);
  r.exePath = "";
  EXPECT_EQ(toolPathFrom("ffmpeg", r), onPath);
  r.pathVar = d.file("bin1");
  EXPECT_EQ(toolPathFrom("ffmpeg", r), "");
  EXPECT_EQ(toolPathFrom("deno", {"", d.file("data"), d.file("app/vtl"), pathVar}), "");
}
