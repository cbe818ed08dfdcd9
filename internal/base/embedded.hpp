// Files built into the program: the web interface ("static" folder) and the
// browser extension. Paths are relative to their folder, with "/" separators.
#pragma once

#include <span>
#include <string_view>

namespace vtl::base {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The web interface's files (web/static).
std::span<const EmbeddedFile> webFiles();
// The browser extension's files (extension/files).
std::span<const EmbeddedFile> extensionFiles();

// The file at path, or null.
const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace vtl::base
