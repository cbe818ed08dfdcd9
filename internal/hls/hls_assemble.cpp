// The stream assembly: joining each track's pieces in order (resumable), the
// ffmpeg join or conversion, and the move into the final name.
#include "internal/hls/hls_assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/json.hpp"
#include "internal/hls/hls_fetch.hpp"
#include "internal/hls/hls_folder.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/model/config.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::hls {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::Error;
using plat::moveFile;
using plat::readFile;
using plat::removeRetry;
using plat::renameRetry;
using plat::samePath;
using plat::writeFileAtomic;
using plat::writeFully;
namespace code = model::code;
namespace status = model::status;
using model::asSrcErr;
using model::Category;
using model::diskErr;
using model::diskErrno;
using model::Download;
using model::errCanceled;
using model::errEndedEarly;
using model::makeSrcErr;
using model::randomToken;
using model::SanitizeFileName;
using model::worthRetry;
using source::httpSource;
using source::openResult;
using tools::ffmpegJoin;
using tools::mediaDuration;
using tools::mediaProbe;
using tools::toolRun;

namespace {

// The user-space copy moves 256 KiB at a time; the kernel copy in appendFile asks for 16 times
// that, 4 MiB a call.
constexpr std::size_t kJoinBuf = 256 << 10;
// A piece file is deleted only after a position covering it is on disk, so up to 16 joined pieces
// can exist twice, in the track file and as their own files.
constexpr int kJoinBlock = 16;
// Upper bound for one initialisation section, which fetchMap holds in memory as a whole.
constexpr std::int64_t kMaxMapBytes = 64 << 20;

std::string posPath(const std::string& trackFile) { return joinPosPath(trackFile); }

}  // namespace

std::string joinPosPath(const std::string& trackFile) { return trackFile + ".pos"; }
std::string pieceLogPath(const std::string& trackFile) { return trackFile + ".log"; }

std::string pieceLogLine(int idx, std::int64_t size, int map) {
  return std::to_string(idx) + " " + std::to_string(size) + " " + std::to_string(map) + "\n";
}

Error syncFile(int fd) {
#ifdef __APPLE__
  int rc = ::fsync(fd);
#else
  // fdatasync skips timestamps but still flushes a changed file size, which the recorded position
  // depends on.
  int rc = ::fdatasync(fd);
#endif
  return rc == 0 ? Error() : Error::fromErrno("sync", errno);
}

Error appendFile(int in, int out, std::unique_ptr<char[]>& buf, bool& kernelCopy) {
#ifdef __linux__
  // Null offsets make the kernel use and advance the files' own offsets, so the read loop below
  // can take over at the exact byte where this one stops.
  while (kernelCopy) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kJoinBuf * 16, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files, so copying by hand may
    // still work. Others, such as a full disk, would hit the hand copy as well and are returned.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
      return Error::fromErrno("copy", errno);
    kernelCopy = false;  // the failed call copied nothing: go on from here by hand
  }
#else
  kernelCopy = false;
#endif
  // The buffer belongs to the caller and is kept for the next piece, so a whole track needs one
  // allocation at most.
  if (!buf) buf.reset(new char[kJoinBuf]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kJoinBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read", errno);
    if (n == 0) return {};
    if (Error e = writeFully(out, buf.get(), static_cast<std::size_t>(n))) return e;
  }
}

std::string joinPosJson(const joinPos& p) {
  // Written by hand to keep the key order.
  return "{\"Map\":" + std::to_string(p.map) + ",\"Next\":" + std::to_string(p.next) +
         ",\"Size\":" + std::to_string(p.size) + "}";
}

namespace {

// The position file as written, when it reads and fits count pieces.
std::optional<joinPos> readPosFile(const std::string& trackFile, int count) {
  auto text = readFile(posPath(trackFile));
  if (!text) return std::nullopt;
  base::Json j = base::parseJson(*text);
  if (!j.is_object()) return std::nullopt;
  // One missing or non-integer field rejects the whole record, since a partly default position
  // would point at the wrong byte.
  for (const char* k : {"Map", "Next", "Size"})
    if (!j.contains(k) || !j[k].is_number_integer()) return std::nullopt;
  joinPos p;
  base::readField(j, "Map", p.map);
  base::readField(j, "Next", p.next);
  base::readField(j, "Size", p.size);
  // A written position covers at least one piece, so Next 0 is refused. Next equal to count is
  // valid: everything is joined and joinTrack's loop has nothing left to do.
  if (p.next < 1 || p.next > count || p.size < 0) return std::nullopt;
  return p;
}

// p moved on by the log lines that continue it, in order; lines before it
// (left by a crash between a position write and the log's emptying) are
// skipped, and the first line that does not read or does not follow ends it.
joinPos withLog(joinPos p, const std::string& log, int count) {
  const char* c = log.c_str();
  const char* end = c + log.size();
  while (c < end) {
    const char* nl = static_cast<const char*>(std::memchr(c, '\n', static_cast<std::size_t>(end - c)));
    if (!nl) break;  // a line cut short
    char* e = nullptr;
    long long idx = std::strtoll(c, &e, 10);
    if (e == c || *e != ' ') break;
    const char* s = e + 1;
    long long size = std::strtoll(s, &e, 10);
    if (e == s || *e != ' ') break;
    const char* m = e + 1;
    long long map = std::strtoll(m, &e, 10);
    // strtoll skips white space, newlines included, so a line without its last number would read
    // on into the next line. Demanding that the number ends exactly at this line's newline catches
    // that.
    if (e == m || e != nl) break;
    // With p.next 16, lines for pieces 14 and 15 are passed over, the line for 16 moves next to
    // 17, and a line for 18 straight after it would end the reading.
    if (idx >= p.next) {
      // The track file only grows while pieces are appended, so a smaller size cannot follow. An
      // equal size is accepted, as for an empty piece.
      if (idx != p.next || idx >= count || size < p.size || map < -1) break;
      p = {static_cast<int>(map), static_cast<int>(idx) + 1, size};
    }
    c = nl + 1;
  }
  return p;
}

}  // namespace

std::optional<joinPos> readJoinPos(const std::string& trackFile, int count) {
  struct stat st {};
  if (::stat(trackFile.c_str(), &st) != 0) return std::nullopt;
  auto recorded = readPosFile(trackFile, count);
  if (recorded && st.st_size < recorded->size) recorded.reset();  // the file lost data the position claims
  // Without a usable position file the log can still stand alone, but only if its lines begin at
  // piece 0, because the default position expects that one next.
  joinPos p = recorded.value_or(joinPos{});
  if (auto log = readFile(pieceLogPath(trackFile)); log && !log->empty()) {
    joinPos moved = withLog(p, *log, count);
    // The log counts as a whole or not at all: if the file is shorter than the last accepted line
    // claims, even the lines that would still fit are dropped.
    if (st.st_size >= moved.size) p = moved;
  }
  if (p.next < 1) return std::nullopt;
  return p;
}

base::Result<joinPos> resumeTrack(int fd, const std::string& trackFile, int count) {
  joinPos at;
  auto pos = readJoinPos(trackFile, count);
  // Bytes beyond the recorded size come from a piece whose append was never recorded. They are cut
  // off, because that piece will be appended again from its start.
  if (pos && ::ftruncate(fd, pos->size) == 0) {
    at = *pos;
  } else {
    ::unlink(posPath(trackFile).c_str());
    // From here `at` keeps its defaults (map -1, next 0, size 0), which match the emptied file.
    if (::ftruncate(fd, 0) != 0) return diskErrno("cannot write the file", errno);
  }
  // Appending from the end (not O_APPEND, which the kernel's file copy refuses).
  if (::lseek(fd, 0, SEEK_END) < 0) return diskErrno("cannot write the file", errno);
  std::string log = pieceLogPath(trackFile);
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0 && st.st_size > 0) {
    // The order matters: flush the track file, write the position, then empty the log. A crash
    // before the emptying leaves only lines that withLog skips as old, whereas emptying first
    // could lose the only record of those pieces. When starting over, the lines describe data that
    // is gone, so the log is just emptied.
    if (at.next > 0) {
      if (Error e = syncFile(fd)) return diskErr("cannot write the file", e);
      if (Error e = writeFileAtomic(posPath(trackFile), joinPosJson(at), 0644))
        return diskErr("cannot write the file", e);
    }
    if (::truncate(log.c_str(), 0) != 0) return diskErrno("cannot write the file", errno);
  }
  return at;
}

std::string fileHead(const std::string& path, std::size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(n, '\0');
  ssize_t r = ::read(fd, out.data(), n);
  ::close(fd);
  // A failed read gives -1 and so an empty string; a file shorter than n gives just its bytes.
  out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  return out;
}

std::string streamType(bool hasMaps, const std::string& head) {
  if (hasMaps) return ".mp4";
  if (head.size() >= 3 && head.compare(0, 3, "ID3") == 0) return ".aac";
  // The mask ignores the version and checksum bits but requires the two layer bits to be zero,
  // which tells ADTS from MP3. FF F1 gives F0 and counts as AAC, while FF FB gives F2 and falls
  // through to ".ts".
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
      (static_cast<unsigned char>(head[1]) & 0xF6) == 0xF0)
    return ".aac";
  return ".ts";
}

// Runs after the download: joins every track, converts if needed, claims the final name, saves the
// planned move, makes it, and only then deletes the job folder. An error or cancel before the move
// returns with the job folder still there, so joinTrack can resume from its recorded positions.
Error hlsRunner::assemble(const Download& rec, const std::string& ffmpeg) {
  setPhase("merging");
  host_->setStatus(status::Finishing);

  bool hasMaps = false;
  std::vector<std::string> outputs;
  for (auto& t : tracks_) {  // the workers are gone: only this thread changes tracks now
    t.output = jobDir_ + "/" + t.name + ".bin";
    if (Error e = joinTrack(t)) return e;
    hasMaps |= !t.media.maps.empty();
    outputs.push_back(t.output);
  }
  if (ctx_->done()) return errCanceled();

  // Only the first track's head is looked at, so there must be at least one track. Four bytes
  // cover the longest test, the three letters "ID3".
  std::string type = streamType(hasMaps, fileHead(outputs[0], 4));
  std::string result = outputs[0];
  bool two = outputs.size() > 1;
  bool toMP4 = rec.HLS && rec.HLS->ToMP4;
  // Two tracks need ffmpeg whatever the settings say. A single track goes through it only when MP4
  // was asked for and the track is not plain AAC.
  if (!ffmpeg.empty() && (two || (toMP4 && type != ".aac"))) {
    setPhase("converting");
    // A name of this run's own: nothing an earlier run left (or still
    // writes) can mix into it.
    removeOldOutputs(jobDir_);
    // The name also fits the pattern of removeOldOutputs, so a file left by a crash here is
    // cleared by the next run that converts.
    std::string out = jobDir_ + "/out-" + randomToken(4) + ".mp4";
    toolRun r = ffmpegJoin(ctx_, ffmpeg, outputs[0], two ? outputs[1] : "", out, toolRecordPath(jobDir_));
    if (ctx_->done()) return errCanceled();
    if (!r.err) {
      // A file of the wrong length is handled like a failed ffmpeg run, even though the tool
      // itself reported success.
      if (Error e = checkPlayingTime(ffmpeg, out)) {
        r.err = e;
        r.errTail = e.message();
      }
    }
    if (ctx_->done()) return errCanceled();
    if (!r.err) {
      result = out;
      type = ".mp4";
    } else {
      ::unlink(out.c_str());
      host_->logf("ffmpeg: %s %s", r.err.message().c_str(), r.errTail.c_str());
      // With two tracks there is no single file to fall back on, so the failure is final. With one
      // track, result and type are still those of the joined file, which is delivered unconverted.
      if (two)
        return makeSrcErr({.Code = code::Tool,
                           .Msg = "ffmpeg could not join picture and sound: " + r.errTail,
                           .Fatal = true});
    }
  } else if (two) {
    return makeSrcErr({.Code = code::Tool, .Msg = "ffmpeg is needed to join picture and sound", .Fatal = true});
  }

  struct stat st {};
  std::int64_t size = ::stat(result.c_str(), &st) == 0 ? st.st_size : 0;
  std::string target, replaced;
  auto snap = host_->settings();
  Download now = host_->record();
  std::string name = now.FileName;
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  // The dot counts only after the last slash: "clip.mp4" becomes "clip", but "a.b/clip" stays
  // whole. The extension for the actual type is then added.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  name = SanitizeFileName(name + type);
  // A restart of a finished download replaces its file: the part path
  // names it. Under another type, nothing else at the new name is ours.
  const bool replacing = host_->replacing();
  constexpr std::string_view kPart = ".vtlpart";
  // A part path ending in "a.ts.vtlpart" means the file being replaced is "a.ts" in the same
  // folder.
  if (replacing && now.PartPath.ends_with(kPart))
    replaced = now.PartPath.substr(0, now.PartPath.size() - kPart.size());
  // The flag is down only during the claimName call; its earlier value is put back right after.
  if (replacing && !samePath(plat::joinPath(now.Dir, name), replaced)) host_->setReplacing(false);
  host_->claimName(name, [&](Download& d, const std::string& free) {
    d.FileName = free;
    // A locked folder keeps its category. Otherwise the category follows the final name, whose
    // extension may have changed, and stays as it was when none fits.
    if (!d.DirLocked && snap) {
      Category c = CategoryFor(*snap, d.FileName);
      if (!c.ID.empty()) d.Category = c.ID;
    }
    d.Size = d.Done = size;
    target = plat::joinPath(d.Dir, d.FileName);
    // Saved before the move, so a crash right after it never fetches the
    // stream again (the next start settles it, see settleMove).
    d.MoveFrom = result;
    d.MoveTo = target;
  });
  host_->setReplacing(replacing);
  {
    std::lock_guard lk(mu_);
    finalSize_ = size;
  }
  // Compared with the target really claimed, which can differ from the name asked for. Only when
  // it is the replaced file itself does the rename go over an existing file.
  const bool over = !replaced.empty() && samePath(target, replaced);
  host_->persist();
  if (Error e = over ? renameRetry(result, target) : moveFile(result, target)) {
    // Nothing was moved, so the planned move is withdrawn. The job folder is kept on this path, as
    // the result still lies in it.
    host_->update([](Download& d) {
      d.MoveFrom.clear();
      d.MoveTo.clear();
    });
    return diskErr("cannot move the finished file into place", e);
  }
  struct stat old {};
  // The old file goes only after the new one is in place. lstat does not follow links, so a
  // symbolic link at that path is left alone.
  if (!replaced.empty() && !over && ::lstat(replaced.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    (void)removeRetry(replaced);  // the finished file this one replaces, under its old type
  std::error_code ec;
  fs::remove_all(jobDir_, ec);
  if (!rec.PartPath.empty()) ::unlink(rec.PartPath.c_str());
  return {};
}

Error hlsRunner::checkPlayingTime(const std::string& ffmpeg, const std::string& out) {
  double want = 0;
  // The longest track sets the expected time, as the joined file should play as long as that one.
  // If no track states a length, there is nothing to compare and the file passes.
  for (const auto& t : tracks_) want = std::max(want, t.media.total);
  if (want <= 0) return {};
  mediaProbe p = mediaDuration(ctx_, ffmpeg, out);
  if (!p.found) {
    host_->logf("ffmpeg: no ffprobe beside it or on the PATH; the converted file is not checked");
    return {};
  }
  if (p.err) return p.err;
  // One second of difference either way is accepted: for 60.0 s wanted, 59.2 s passes and 58.9 s
  // fails.
  if (std::abs(p.seconds - want) <= 1.0) return {};
  char text[160];
  std::snprintf(text, sizeof text, "the converted file plays %.1f s instead of %.1f s", p.seconds, want);
  return Error::make(text);
}

std::string toolRecordPath(const std::string& jobDir) { return jobDir + "/ffmpeg.pid"; }

void removeOldOutputs(const std::string& jobDir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(jobDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The minimum of 7 characters keeps the start and the ending from overlapping; "out.mp4" is
    // the shortest name that fits.
    if (n.rfind("out", 0) == 0 && n.size() >= 7 && n.compare(n.size() - 4, 4, ".mp4") == 0)
      ::unlink(it->path().c_str());
  }
}

// Appends the pieces to t.output from where resumeTrack says, recording progress per block so that
// an interrupted join continues instead of starting again. The piece index kept beside it is a
// help only: failing to write it never fails the join.
Error hlsRunner::joinTrack(track& t) {
  // Opened without O_TRUNC, because the bytes of an earlier run are what resumeTrack continues
  // from.
  int fd = ::open(t.output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return diskErrno("cannot create the file", errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};

  const auto& segs = t.media.segs;
  const int count = static_cast<int>(segs.size());
  auto pos = resumeTrack(fd, t.output, count);
  if (!pos) return pos.error();
  const int start = pos->next;
  int lastMap = pos->map;
  // The pieces joined here stay where a reader of the stream address finds them.
  std::string idxPath = pieceIndexPath(t.output);
  (void)writeFileAtomic(idxPath, pieceIndexText(readPieceIndex(t.output, pos->next, pos->size)), 0644);
  // If this open fails, idxFd is -1 and the join goes on without noting places.
  int idxFd = ::open(idxPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct idxCloser {
    int fd;
    ~idxCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeIdx{idxFd};
  std::int64_t at = pos->size;

  std::unique_ptr<char[]> buf;
  bool kernelCopy = true;
  for (int i = start; i < count; ++i) {
    if (ctx_->done()) return errCanceled();
    const hlsSeg& s = segs[static_cast<std::size_t>(i)];
    std::string line;
    // A section is written only when it differs from the last one in the file: pieces with
    // sections 0, 0, 1 get one before the first and one before the third. lastMap comes from the
    // recorded position, so resuming does not write it twice.
    if (s.mapIdx >= 0 && s.mapIdx != lastMap) {
      std::string init;
      if (Error e = fetchMap(t.media.maps[static_cast<std::size_t>(s.mapIdx)], init)) return e;
      if (Error e = writeFully(fd, init.data(), init.size())) return diskErr("cannot write the file", e);
      // The places are start and end, the end not included. The line is held back until the piece
      // is copied, so section and piece enter the index in one write.
      line = pieceIndexLine(true, s.mapIdx, at, at + static_cast<std::int64_t>(init.size()));
      at += static_cast<std::int64_t>(init.size());
      lastMap = s.mapIdx;
    }
    std::string piece = segPath(t, i);
    int in = ::open(piece.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
      return makeSrcErr(
          {.Code = code::Disk, .Msg = std::string("a downloaded piece is missing: ") + std::strerror(errno)});
    struct stat pst {};
    std::int64_t len = ::fstat(in, &pst) == 0 ? pst.st_size : -1;
    // buf and kernelCopy live across the loop, so once the kernel copy has been refused it is not
    // tried again for later pieces.
    Error copyErr = appendFile(in, fd, buf, kernelCopy);
    ::close(in);
    if (copyErr) return diskErr("cannot write the file", copyErr);
    if (len >= 0) {
      line += pieceIndexLine(false, i, at, at + len);
      at += len;
      if (idxFd >= 0) (void)writeFully(idxFd, line.data(), line.size());
    } else {
      ::close(idxFd);  // the places from here on are not known
      // Both copies of the descriptor are cleared, so the closer does not close it a second time
      // and later pieces add no lines.
      closeIdx.fd = idxFd = -1;
    }

    // With 20 pieces, positions are written after pieces 15 and 19. The last piece always ends a
    // block, however short.
    if (i % kJoinBlock == kJoinBlock - 1 || i == count - 1) {
      // Flush, then position, then deletion: the piece files are the only other copy, so they must
      // outlive the moment the track file and its position are on disk.
      if (Error e = syncFile(fd)) return diskErr("cannot write the file", e);
      struct stat st {};
      // The size is taken from the file, not from `at`, which stops being exact once a piece's
      // length could not be read.
      if (::fstat(fd, &st) != 0) return diskErrno("cannot write the file", errno);
      joinPos p{lastMap, i + 1, st.st_size};
      if (Error e = writeFileAtomic(posPath(t.output), joinPosJson(p), 0644)) return diskErr("cannot write the file", e);
      // Starts at the block's first piece even if the join resumed inside the block; for i 19 that
      // is 16 to 19. Files already gone make unlink fail harmlessly.
      for (int k = i / kJoinBlock * kJoinBlock; k <= i; ++k) ::unlink(segPath(t, k).c_str());
    }
  }
  return {};
}

Error hlsRunner::fetchMap(const hlsMap& m, std::string& out) {
  Error last;
  // MaxRetries counts the repeats, so a value of 3 allows four attempts.
  for (int attempt = 0; attempt <= cfg_.MaxRetries; ++attempt) {
    if (attempt > 0 && !ctx_->sleepFor(retryDelay(attempt, 0ms))) return errCanceled();
    base::Ctx ctx = base::Context::withTimeout(ctx_, 60s);
    httpSource src(sourceFor(src_, m.url));
    // A negative length means the whole resource; otherwise the range runs up to, but not
    // including, off + n.
    openResult r = m.n < 0 ? src.open(ctx, 0, 0) : src.open(ctx, m.off, m.off + m.n);
    if (r.Err || !r.Body) {
      if (r.Body) r.Body->close();
      if (ctx_->done()) return errCanceled();
      last = asSrcErr(r.Err ? r.Err : errEndedEarly());
      if (!worthRetry(last)) return last;
      continue;
    }
    std::int64_t cap = m.n < 0 ? kMaxMapBytes : std::min(m.n, kMaxMapBytes);
    // Drops what a failed earlier attempt had read, so attempts never mix.
    out.clear();
    char buf[64 << 10];
    bool bad = false;
    while (static_cast<std::int64_t>(out.size()) < cap) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, cap - static_cast<std::int64_t>(out.size())));
      auto n = r.Body->read(buf, want);
      if (!n) {
        bad = true;
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    r.Body->close();
    if (ctx_->done()) return errCanceled();
    // An empty answer is treated like a failed read and tried again, since a section without bytes
    // would leave its pieces without their start.
    if (!bad && !out.empty()) return {};
    last = makeSrcErr({.Code = code::Network, .Msg = "the start of the video could not be read"});
  }
  return last;
}

}  // namespace vtl::hls
