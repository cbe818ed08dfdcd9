// The default data folder, built from the platform's configuration folder.
#pragma once

#include <string>

#include "internal/plat/plat.hpp"

namespace vtl::plat {

inline constexpr const char* kAppFolder = "Vantrel";

// configDir + "/Vantrel"; when configDir is "" then home + "/.config/Vantrel";
// when home is "" too, the relative "Vantrel".
std::string defaultDataDirFor(const std::string& configDir, const std::string& home);

}  // namespace vtl::plat
