// JSON form of the desktop records. Include only from .cpp files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/plat/desktop.hpp"

namespace vtl::plat {

inline void to_json(nlohmann::json& j, const Browser& b) {
  j = nlohmann::json{{"id", b.ID},           {"name", b.Name},       {"path", b.Path},
                     {"chromium", b.Chromium}, {"default", b.Default}, {"extPage", b.ExtPage}};
}

}  // namespace vtl::plat
