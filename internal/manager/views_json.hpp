// The views of the interface as JSON values, for the API server to put into
// its answers without encoding and parsing them again. Pulls in nlohmann-json:
// include only from .cpp files.
#pragma once

#include "internal/base/json.hpp"
#include "internal/manager/manager.hpp"

namespace vtl::manager {

base::Json viewJson(const View& v);
base::Json snapshotJson(const Snapshot& s);
base::Json detailJson(const Detail& d);
base::Json statsViewJson(const StatsView& s);

}  // namespace vtl::manager
