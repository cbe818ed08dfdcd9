// The clipboard watch on X11 desktops (Wayland ones too, through XWayland's
// clipboard): XFixes tells when another program takes the clipboard, and
// only then, when wanted() says so, is its text asked for and handed on.
// Nothing is read while wanted() is false.
//
// Threading: the watch has a thread of its own, on which wanted() and
// onText run; Start and Stop may be called from any other thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.hpp"

namespace vtl::plat {

class ClipboardWatch {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  // Longer texts are not looked at (no address is that long).
  static constexpr size_t kMaxText = 16 * 1024;

  // Connects to the X display (display "" : $DISPLAY) and starts watching.
  // Fails when there is no display, or it lacks XFixes. log gets one line
  // when the display goes away under the watch.
  static base::Result<std::unique_ptr<ClipboardWatch>> Start(const std::string& display,
                                                            std::function<bool()> wanted,
                                                            std::function<void(const std::string&)> onText,
                                                            LogFunc log);
  ~ClipboardWatch();
  void Stop();

  struct State;

 private:
  ClipboardWatch() = default;
  std::shared_ptr<State> st_;
};

}  // namespace vtl::plat
