// The default data folder, built from the platform's configuration folder,
// and the rule that finds another installed copy of the program.
#pragma once

#include <optional>
#include <string>

#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::plat {

inline constexpr const char* kAppFolder = "Vantrel";

// configDir + "/Vantrel"; when configDir is "" then home + "/.config/Vantrel";
// when home is "" too, the relative "Vantrel".
std::string defaultDataDirFor(const std::string& configDir, const std::string& home);

// The copy in VTL_OTHER_INSTALL (trimmed): its "vtl" when that is a file and
// not the very file selfExe names (same device and file number).
std::optional<OtherCopy> findOtherCopyFrom(const EnvFn& env, const std::string& selfExe);

}  // namespace vtl::plat
