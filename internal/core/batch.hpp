// Address lists added in one go: patterns with numbered or lettered ranges
// ("file[01-20].zip", "page[a-f]") and addresses found in pasted text (also
// used for the addresses given on the command line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::core {

// The limit used when a caller passes one below 1.
inline constexpr int kBatchLimit = 5000;

// Every address the pattern stands for, the last range varying fastest. A
// range is "[start-end]" or "[start-end:step]" with decimal numbers or single
// ASCII letters; everything else is literal. A pattern without ranges comes
// back as it is (trimmed). Fails when the pattern is empty, a range mixes
// letters and numbers, or more than limit addresses would come out.
base::Result<std::vector<std::string>> ExpandBatch(std::string_view pattern, int limit);

// The http, https and ftp addresses of text, each once, in order of first
// appearance, at most limit of them. Trailing punctuation such as ".,;:!?)]}>"
// is not part of an address.
std::vector<std::string> ParseURLList(std::string_view text, int limit);

}  // namespace vtl::core
