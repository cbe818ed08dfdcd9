// File naming: the one sanitiser every name on disk goes through, the
// parsing of Content-Disposition (RFC 6266 with RFC 5987 and RFC 2047 forms),
// the name taken from an address, the choice of a name for a fresh download
// and the making of a name unique in its folder.
//
// Whatever a server sends, a sanitised name never contains a path separator,
// a control character or NUL, is never "." or "..", and never starts with a
// reserved device name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vtl::model {

// A safe file name, never empty ("download" when nothing usable is left).
std::string SanitizeFileName(std::string_view name);

// The input when it is valid UTF-8, else each byte read as Latin-1.
std::string latin1ToUTF8(std::string_view bytes);

// The file name a Content-Disposition value announces, or "" when none.
// Not sanitised.
std::string ParseContentDisposition(std::string_view header);

// Lower-case parameter name -> value (quoted strings unescaped); the
// disposition type is skipped. nullopt when the value breaks the RFC 6266
// grammar or names a parameter twice: the header is then ignored.
std::optional<std::unordered_map<std::string, std::string>> splitDispositionParams(std::string_view header);

// An RFC 5987 extended value (charset'lang'percent-encoded), decoded to
// UTF-8; "" when a part is missing or broken, or the bytes are not text in
// the declared character set.
std::string decodeRFC5987(std::string_view value);

// Decodes RFC 2047 encoded words (=?charset?B|Q?text?=) inside text;
// nullopt when a word's character set cannot be converted to UTF-8.
std::optional<std::string> decodeRFC2047(std::string_view text);

// The part of a content type before the first ";", trimmed, in lower case.
std::string cleanMime(std::string_view contentType);

// The file extension (".pdf") for a cleaned content type, "" when unknown.
std::string extForMime(std::string_view cleanedMime);
// The usual content type of a file extension (".mp4"), "" when unknown.
std::string mimeForExt(std::string_view ext);

// A sanitised name from an address: its last path element, else one of the
// usual file-name query parameters, else the host.
std::string NameFromURL(std::string_view url);

// From the last "." of the last slash-separated element on ("a/b.tar.gz" ->
// ".gz"), "" when there is none.
std::string pathExt(std::string_view p);

// The name for a fresh download from the server's Content-Disposition, the
// (final) address and the content type. Sanitised.
std::string PickFileName(std::string_view disposition, std::string_view url, std::string_view contentType);

// name itself when taken(name) is false, else "stem (n).ext" for the first
// free n (a.tar.gz -> "a (1).tar.gz"), else a random suffix.
// from: the numbered names below it are known to be taken, so the numbers
// are tried from there.
std::string uniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken, int from = 1);

// Size of the file at path in bytes, -1 when it cannot be examined.
int64_t fileSize(const std::string& path);

}  // namespace vtl::model

