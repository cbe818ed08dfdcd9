// Pieces of the stream assembly that do not need the runner: the track
// file's position and the guess of the result's type.
//
// The position file (the track file's path followed by ".pos") records, every
// 16 pieces and only once the track file is flushed to disk, how far the
// appending got: {"Map": last initialisation section written (-1 none),
// "Next": next piece to append, "Size": the track file's size after it}.
// Between two of those, the piece log (the track file's path followed by
// ".log") gets one line per piece appended during the download, "index size
// map" with the track file's size and section after that piece: a small
// write right after the append, so a piece in the track file is as safe from
// a crash of the program as one stored as its own file. A position file write
// empties the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace vtl::hls {

struct joinPos {
  int map = -1;
  int next = 0;
  std::int64_t size = 0;
};
std::string joinPosJson(const joinPos& p);
std::string joinPosPath(const std::string& trackFile);
std::string pieceLogPath(const std::string& trackFile);
// The line the piece log gets for a piece.
std::string pieceLogLine(int idx, std::int64_t size, int map);
// The recorded position of trackFile over count pieces, moved on by the
// piece log lines that continue it, only when it can be continued: Next
// within 1..count and the track file holding at least Size bytes. When the
// file is shorter than the log claims (a crash of the system lost what was
// not yet flushed), the position file alone is used.
std::optional<joinPos> readJoinPos(const std::string& trackFile, int count);
// Cuts the open track file fd to where it can be continued (or empties it)
// and leaves the offset at its end; when the piece log holds lines, they are
// folded into the position file (after a flush of the track file) and the log
// is emptied, so new lines continue the new position. The position; Next 0
// when starting over.
base::Result<joinPos> resumeTrack(int fd, const std::string& trackFile, int count);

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

// Where a job folder records the converter that runs in it (see endLeftover).
std::string toolRecordPath(const std::string& jobDir);
// Removes the converted files ("out*.mp4") earlier runs left in a job folder.
void removeOldOutputs(const std::string& jobDir);

}  // namespace vtl::hls
