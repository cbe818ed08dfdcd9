/*
 * Looks up a built-in file by exact path; the result points into the given table.
 */
#include "internal/base/embedded.hpp"

namespace vtl::base {

const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace vtl::base
