// What a data folder holds of the download list for the next start: the
// records of "state.json" with the lines of "state.journal" that belong to
// its generation applied in order (records put, ids removed). Read the way
// the program reads them, so tests can look at the disk after a kill.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vtl::test {

inline std::map<std::string, nlohmann::json> savedDownloads(const std::string& dataDir) {
  using nlohmann::json;
  auto slurpFile = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::map<std::string, json> out;
  json state = json::parse(slurpFile(dataDir + "/state.json"), nullptr, false);
  std::uint64_t gen = 0;
  if (state.is_object()) {
    gen = state.value("journal", std::uint64_t{0});
    if (state["downloads"].is_array())
      for (const auto& d : state["downloads"]) out[d.value("id", "")] = d;
  }
  std::istringstream lines(slurpFile(dataDir + "/state.journal"));
  std::string text;
  while (std::getline(lines, text)) {
    if (lines.eof()) break;  // no newline: cut short, never acknowledged
    json line = json::parse(text, nullptr, false);
    if (!line.is_object()) break;
    if (line.value("gen", std::uint64_t{0}) != gen || !line.contains("gen")) continue;
    if (line["put"].is_array())
      for (const auto& d : line["put"]) out[d.value("id", "")] = d;
    if (line["del"].is_array())
      for (const auto& id : line["del"]) out.erase(id.get<std::string>());
  }
  return out;
}

}  // namespace vtl::test
