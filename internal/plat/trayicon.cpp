#include "internal/plat/trayicon.hpp"

#include <png.h>

#include <cstdint>
#include <cstring>

namespace vtl::plat {

namespace {

constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";

std::uint32_t le32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t le16(std::string_view s, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

bool decodePng(std::string_view data, ArgbImage& out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return false;
  img.format = PNG_FORMAT_ARGB;
  // A tray icon is small; anything larger is not one of ours.
  if (img.width == 0 || img.height == 0 || img.width > 1024 || img.height > 1024) {
    png_image_free(&img);
    return false;
  }
  std::string pixels(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels = std::move(pixels);
  return true;
}

}  // namespace

std::vector<ArgbImage> iconImages(std::string_view file) {
  std::vector<ArgbImage> out;
  ArgbImage one;
  if (file.substr(0, kPngMagic.size()) == kPngMagic) {
    if (decodePng(file, one)) out.push_back(std::move(one));
    return out;
  }
  // An .ico: a 6-byte header (0, type 1, count), then 16 bytes per image
  // with its size at 8 and its offset at 12.
  if (file.size() < 6 || le16(file, 0) != 0 || le16(file, 2) != 1) return out;
  size_t count = le16(file, 4);
  if (file.size() < 6 + 16 * count) return out;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    std::uint32_t size = le32(file, entry + 8), offset = le32(file, entry + 12);
    if (offset > file.size() || size > file.size() - offset) continue;
    std::string_view image = file.substr(offset, size);
    // Entries stored as bitmaps are left out: ours are PNG files.
    if (image.substr(0, kPngMagic.size()) == kPngMagic && decodePng(image, one)) out.push_back(std::move(one));
  }
  return out;
}

bool themeHasIcon(const std::string& name, const EnvFn& env) {
  std::vector<std::string> roots;
  std::string home = env("XDG_DATA_HOME");
  if (home.empty() || home.front() != '/') home = env("HOME").empty() ? "" : joinPath(env("HOME"), ".local/share");
  if (!home.empty()) roots.push_back(home);
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(start, end - start);
    if (!d.empty() && d.front() == '/') roots.push_back(d);
    start = end + 1;
  }
  for (const auto& root : roots) {
    std::string theme = joinPath(root, "icons/hicolor");
    if (fileExists(joinPath(theme, "scalable/apps/" + name + ".svg"))) return true;
    for (const char* size : {"22x22", "24x24", "32x32", "48x48", "64x64"})
      if (fileExists(joinPath(theme, std::string(size) + "/apps/" + name + ".png"))) return true;
  }
  return false;
}

}  // namespace vtl::plat
