// What a data folder holds of the download list for the next start: the
// records of "state.json" with the lines of "state.journal" that belong to
// its generation applied in order (records put, ids removed; damaged lines
// skipped). Read the way the program reads them, so tests can look at the
// disk after a kill.
#pragma once

#include <nlohmann/json.hpp>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vtl::test {

// A journal line as written: the CRC-32 of its JSON in 8 hex digits, a
// blank, then the JSON (older lines are the JSON alone).
inline std::string journalLineFor(const std::string& json) {
  char head[10];
  uLong c = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(json.data()), static_cast<uInt>(json.size()));
  std::snprintf(head, sizeof head, "%08lx ", c & 0xffffffffUL);
  return std::string(head, 9) + json + "\n";
}

// The JSON of a journal line (without its line end); discarded when damaged.
inline nlohmann::json journalLineJson(const std::string& text) {
  using nlohmann::json;
  if (!text.empty() && text[0] == '{') return json::parse(text, nullptr, false);
  if (text.size() < 10 || text[8] != ' ') return json(json::value_t::discarded);
  std::string body = text.substr(9);
  if (journalLineFor(body) != text + "\n") return json(json::value_t::discarded);
  return json::parse(body, nullptr, false);
}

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
    json line = journalLineJson(text);
    if (!line.is_object()) continue;  // damaged: skipped
    if (line.value("gen", std::uint64_t{0}) != gen || !line.contains("gen")) continue;
    if (line["put"].is_array())
      for (const auto& d : line["put"]) out[d.value("id", "")] = d;
    if (line["del"].is_array())
      for (const auto& id : line["del"]) out.erase(id.get<std::string>());
  }
  return out;
}

}  // namespace vtl::test
