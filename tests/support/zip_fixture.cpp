/*
 * Builds a zip archive on disk from name and content pairs and returns its bytes; a name ending in
 * "/" becomes a folder entry and its content is ignored. Errors are recorded as test failures.
 */
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/tempdir.hpp"

namespace vtl::test {

std::string makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                    bool store) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    ADD_FAILURE() << "zip_open " << err;
    return {};
  }
  // libzip reads the buffers at close: they live until then.
  std::vector<std::string> bodies;
  // Without the reserve, growth could move the strings, and short ones keep their characters
  // inside the object, so pointers already given to libzip would dangle.
  bodies.reserve(members.size());
  for (const auto& [name, content] : members) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    bodies.push_back(content);
    zip_source_t* src = zip_source_buffer(z, bodies.back().data(), bodies.back().size(), 0);
    zip_int64_t idx = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) ADD_FAILURE() << "zip_file_add " << name;
    else zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) ADD_FAILURE() << "zip_close";
  return slurp(path);
}

}  // namespace vtl::test
