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

namespace vtl::core {

using base::Error;
using base::Result;

// True when err (or what it wraps) is a "does not exist" failure.
bool isNotExist(const Error& err);

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned perm);
// Reads path; falls back to path+".bak" when path is unreadable or empty.
Result<std::string> readFileWithBackup(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Up to 40 attempts with growing pauses; "does not exist" is returned at once.
Error renameRetry(const std::string& from, const std::string& to);
// Up to 4 attempts, 40 ms apart (a failing rename usually means another volume).
Error renameRetryShort(const std::string& from, const std::string& to);
// Up to 20 attempts; a missing file counts as removed.
Error removeRetry(const std::string& path);
// Rename, or copy and remove when the rename cannot be done (another volume).
Error moveFile(const std::string& from, const std::string& to);
// Creates dir and its parents with the given permission for new folders.
Error makeDirs(const std::string& dir, unsigned perm);

}  // namespace vtl::core
