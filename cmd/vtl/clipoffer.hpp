// Which texts copied to the clipboard are offered for downloading: one
// address that looks like a download by the rules the browser extension
// takes over the browser's downloads with (an http, https or ftp address
// with a host, not on a skipped host, whose file extension is one of those
// captured). Its size is not known, so the smallest-size rule has no say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/model/config.hpp"

namespace vtl::app {

// Longer texts are not taken for an address.
inline constexpr size_t kMaxClipAddress = 4096;

// The address text holds, trimmed, when it is one address that looks like a
// download under capture; none otherwise.
std::optional<std::string> clipboardDownload(std::string_view text, const model::CaptureCfg& capture);

}  // namespace vtl::app
