// Pieces of the stream assembly that do not need the runner: the join's
// position file and the guess of the result's type.
//
// The position file (the track file's path followed by ".pos") records, every
// 16 pieces, how far the join got: {"Map": last initialisation section
// written (-1 none), "Next": next piece to append, "Size": the track file's
// size after it}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace vtl::core {

struct joinPos {
  int map = -1;
  int next = 0;
  std::int64_t size = 0;
};
std::string joinPosJson(const joinPos& p);
std::string joinPosPath(const std::string& trackFile);
// The recorded position of trackFile's join over count pieces, only when it
// can be continued: Next within 1..count and the track file holding at least
// Size bytes (a shorter file lost data the position claims).
std::optional<joinPos> readJoinPos(const std::string& trackFile, int count);

// Writes all of p to fd at its offset.
base::Error appendAll(int fd, const char* p, std::size_t n);
// Appends the rest of in to out at out's offset: by the kernel's own file
// copy while kernelCopy holds (cleared where that cannot work, for example
// across volumes), else through buf (made on first use).
base::Error appendFile(int in, int out, std::unique_ptr<char[]>& buf, bool& kernelCopy);
// fdatasync (fsync on macOS).
base::Error syncFile(int fd);

// Up to the first n bytes of a file ("" when it cannot be read).
std::string fileHead(const std::string& path, std::size_t n);
// ".mp4" with initialisation sections; ".aac" for an ID3 or ADTS start;
// otherwise ".ts".
std::string streamType(bool hasMaps, const std::string& head);

}  // namespace vtl::core
