// Dotted version numbers ("1.0.3") as the program and its extension use them.
#pragma once

#include <string_view>

namespace vtl::base {

// Whether a is an older version than b. Parts are compared in order as
// decimal numbers (spaces trimmed; an unreadable or missing part counts as
// 0), so "1.0" equals "1.0.0" and "1.0.10" is newer than "1.0.9".
bool olderVersion(std::string_view a, std::string_view b);

}  // namespace vtl::base
