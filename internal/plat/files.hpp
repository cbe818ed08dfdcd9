// Helpers through which every persistent file of the program is written and
// read, and the retrying rename/remove/move used for downloads.
//
// writeFileAtomic writes to path+".tmp", flushes it to disk, keeps the
// previous file as path+".bak" and renames the new one into place, so a crash
// at any moment leaves either the old or the new content, never a mix.
// All of them do file work: never call them with the manager's lock held.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace vtl::plat {

using base::Error;
using base::Result;

// True when err (or what it wraps) is a "does not exist" failure.
bool isNotExist(const Error& err);

// Writes all n bytes at the descriptor's position, retrying short writes and
// interruptions.
Error writeFully(int fd, const char* p, std::size_t n);

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned perm);
// Reads path; falls back to path+".bak" when path is unreadable or empty.
Result<std::string> readFileWithBackup(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Up to 40 attempts with growing pauses; "does not exist" is returned at once.
Error renameRetry(const std::string& from, const std::string& to);
// Up to 4 attempts, 40 ms apart (a failing rename usually means another
// volume); never replaces a file at to (EEXIST).
Error renameRetryShort(const std::string& from, const std::string& to);
// renameRetry that never replaces a file at to: EEXIST, ENOENT and EXDEV
// are returned at once.
Error renameNoReplaceRetry(const std::string& from, const std::string& to);
// Up to 20 attempts; a missing file counts as removed.
Error removeRetry(const std::string& path);
// Rename, or on another volume copy and remove. Never replaces a file at to.
// The copy goes to moveTempFor(to) first, is flushed and then renamed, so a
// crash leaves either no file at to or the whole one; the source is removed
// last (a crash before that leaves both, equal).
Error moveFile(const std::string& from, const std::string& to);
// The temporary name a copy to `to` is written under: ".<name>.vtlmove"
// beside it.
std::string moveTempFor(const std::string& to);
// Creates dir and its parents with the given permission for new folders.
Error makeDirs(const std::string& dir, unsigned perm);
// The same path, cleaned, ignoring ASCII case, as paths compare on
// case-insensitive volumes.
bool samePath(const std::string& a, const std::string& b);

}  // namespace vtl::plat
