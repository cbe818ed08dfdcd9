// A temporary home for runs of the real program: its own HOME and XDG
// folders (nothing of the user's is read or written), a data folder and a
// port that was free a moment ago.
//
//   VtlHome h;
//   Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
//   ASSERT_TRUE(h.logHas("listening on"));
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/api_env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

// Writes stand-ins for the desktop tools into dir/bin, each recording its
// arguments (one line per call, "|" after each) in dir/NAME.log: the
// shutdown command, the system's opener and a browser that the interface's
// windows open in (the first the program picks).
inline std::string fakeDesktopTools(const TempDir& dir) {
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  for (const char* name : {"systemctl", "xdg-open", "xdg-settings", "microsoft-edge"}) {
    std::string path = bin + "/" + name;
    // The line is built first and written in one go, so two calls at once
    // never interleave their arguments.
    spit(path, "#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line$a|\"; done\nprintf '%s\\n' \"$line\" >> '" +
                   dir.file(name) + ".log'\n");
    ::chmod(path.c_str(), 0755);
  }
  return bin;
}

struct VtlHome {
  TempDir root;
  std::string data = root.file("data");
  int port = freePort();  // the default ports may be taken by tests running in parallel
  // First on the program's PATH: a shutdown, files opened and windows are
  // only recorded (see shutdownLog, openLog, windowLog), never run or shown.
  std::string bin = fakeDesktopTools(root);

  // Environment entries for Child and runToEnd. No desktop: no session bus
  // (none at $XDG_RUNTIME_DIR/bus either) and no display, unless a test
  // adds its own after these.
  std::vector<std::string> env() const {
    const char* path = ::getenv("PATH");
    return {"HOME=" + root.path(), "XDG_CONFIG_HOME=" + root.file("config"), "XDG_DATA_HOME=" + root.file("share"),
            "VTL_DATA_DIR=", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"),
            "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + root.path(), "DISPLAY=", "WAYLAND_DISPLAY="};
  }
  std::string openLog() const { return slurp(root.file("xdg-open.log")); }
  std::string windowLog() const { return slurp(root.file("microsoft-edge.log")); }
  std::string shutdownLog() const { return slurp(root.file("systemctl.log")); }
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
