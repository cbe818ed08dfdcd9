// Address lists added in one go: patterns with numbered or lettered ranges
// ("file[01-20].zip", "page[a-f]") and addresses found in pasted text (also
// used for the addresses given on the command line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::model {

// The limit used when a caller passes one below 1.
inline constexpr int kBatchLimit = 5000;
// The most bytes the addresses of one pattern or one text may take together
// (a long literal times many values would otherwise build a huge answer).
inline constexpr std::size_t kBatchMaxBytes = 4 * 1024 * 1024;

// Every address the pattern stands for, the last range varying fastest. A
// range is "[start-end]" or "[start-end:step]" with decimal numbers or single
// ASCII letters; everything else is literal. A pattern without ranges comes
// back as it is (trimmed). Fails when the pattern is empty, a range mixes
// letters and numbers, or more than limit addresses or more than maxBytes of
// them (0: kBatchMaxBytes) would come out. Nothing is built before that is known.
base::Result<std::vector<std::string>> ExpandBatch(std::string_view pattern, int limit, std::size_t maxBytes = 0);

// The http, https and ftp addresses and magnet links of text, each once, in order of first
// appearance, at most limit of them. Trailing punctuation such as ".,;:!?)]}>"
// is not part of an address.
std::vector<std::string> ParseURLList(std::string_view text, int limit);
// ParseURLList that fails when the addresses found take more than maxBytes
// (0: kBatchMaxBytes) together.
base::Result<std::vector<std::string>> ParseURLListWithin(std::string_view text, int limit, std::size_t maxBytes = 0);

}  // namespace vtl::model
