// macOS rules, as pure functions of the environment (testable on any host).
#pragma once

#include <string>

#include "internal/plat/plat.hpp"

namespace vtl::plat {

// $HOME/Library/Application Support; "" without a home folder.
std::string userConfigDirDarwin(const EnvFn& env);
// DefaultDataDir on macOS.
std::string defaultDataDirDarwin(const EnvFn& env);
// $HOME/Downloads, "." without a home folder.
std::string downloadsDirDarwin(const EnvFn& env);
// $HOME/Library/Application Support/com.vantrel.vtl/secret.key (beside, not
// inside, the default data folder); "" without a home folder.
std::string secretKeyPathDarwin(const EnvFn& env);

}  // namespace vtl::plat
