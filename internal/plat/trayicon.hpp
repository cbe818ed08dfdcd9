// The tray icon's pictures: the images of a multi-size icon file (an .ico
// whose entries are PNG files, or one PNG) as 32-bit ARGB pixels in network
// byte order, the form the desktop's tray takes them in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/plat/plat.hpp"

namespace vtl::plat {

struct ArgbImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes: A, R, G, B per pixel
};

// Every image the file holds that decodes; none for anything else.
std::vector<ArgbImage> iconImages(std::string_view file);

// Whether the icon theme "hicolor" holds an icon of this name in one of the
// data folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS or /usr/local/share and
// /usr/share), so the tray can ask for it by name.
bool themeHasIcon(const std::string& name, const EnvFn& env);

}  // namespace vtl::plat
