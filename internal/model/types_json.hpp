// JSON conversions of the records in types.hpp, for .cpp files that already
// include nlohmann-json (the state file, the views). Not for headers.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/model/types.hpp"

namespace vtl::model {

void to_json(nlohmann::json& j, const Segment& s);
void from_json(const nlohmann::json& j, Segment& s);
void to_json(nlohmann::json& j, const Checksum& c);
void from_json(const nlohmann::json& j, Checksum& c);
void to_json(nlohmann::json& j, const HLSInfo& h);
void from_json(const nlohmann::json& j, HLSInfo& h);
void to_json(nlohmann::json& j, const YTInfo& y);
void from_json(const nlohmann::json& j, YTInfo& y);
void to_json(nlohmann::json& j, const TorrentInfo& t);
void from_json(const nlohmann::json& j, TorrentInfo& t);
// Exact keys in record order; optional keys left out when empty.
void to_json(nlohmann::json& j, const Download& d);
// Tolerant: a wrong-typed field keeps the value d already has.
void from_json(const nlohmann::json& j, Download& d);

}  // namespace vtl::model
