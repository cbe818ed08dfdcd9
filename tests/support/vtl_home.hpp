// A temporary home for runs of the real program: its own HOME and XDG
// folders (nothing of the user's is read or written), a data folder and a
// port that was free a moment ago.
//
//   VtlHome h;
//   Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
//   ASSERT_TRUE(h.logHas("listening on"));
#pragma once

#include <string>
#include <vector>

#include "support/api_env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

struct VtlHome {
  TempDir root;
  std::string data = root.file("data");
  int port = freePort();  // the default ports may be taken by tests running in parallel

  // Environment entries for Child and runToEnd.
  std::vector<std::string> env() const {
    return {"HOME=" + root.path(), "XDG_CONFIG_HOME=" + root.file("config"), "XDG_DATA_HOME=" + root.file("share"),
            "VTL_DATA_DIR="};
  }
  // "--data-dir <data> --no-ui" and then extra.
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"--data-dir", data, "--no-ui"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The same with "--port <port>" before extra.
  std::vector<std::string> argsOnPort(std::vector<std::string> extra) const {
    extra.insert(extra.begin(), {"--port", std::to_string(port)});
    return args(extra);
  }
  std::string log() const { return slurp(data + "/vtl.log"); }
  // Waits (bounded) until the program's log holds s.
  bool logHas(const std::string& s) const {
    return eventually([&] { return log().find(s) != std::string::npos; });
  }
};

}  // namespace vtl::test
