// Zip archives for tests of the tool installer, written with libzip.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vtl::test {

// Writes an archive at path holding the members (name, content) in order; a
// name ending in "/" is a folder. Members are deflated, or stored as they
// are with store. Returns the archive's bytes.
std::string makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                    bool store = false);

}  // namespace vtl::test
