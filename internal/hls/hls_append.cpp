// Appending finished pieces to the track file in playlist order while the
// download runs, so most bytes are written once instead of once as a piece
// and again by the join.
//
// A piece counts as finished only once it is safe from a crash of the
// program: appended at the write position and noted in the piece log, or
// stored as its own file. A piece that finishes ahead of the write position
// is stored as its file at once (nothing waits in memory), and is appended
// from there when its turn comes. So a crash costs at most the pieces in
// transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/hls/hls_assemble.hpp"
#include "internal/hls/hls_folder.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"

namespace vtl::hls {

using base::Error;
using plat::renameRetry;
using plat::writeFileAtomic;
using plat::writeFully;
using model::diskErr;
using model::diskErrno;
using model::srcOf;

namespace {

// The run thread flushes the track file and writes the position file once
// this many pieces were appended since the last time; the piece files
// appended before it are deleted after it.
constexpr int kBlock = 16;

// Spare piece buffers kept for reuse (fresh memory costs a page fault per page).
constexpr std::size_t kPoolKeep = 16;

}  // namespace

void pieceBuf::reserve(std::size_t c) {
  if (c <= cap) return;
  auto q = std::make_unique_for_overwrite<char[]>(c);
  if (n) std::memcpy(q.get(), p.get(), n);
  p = std::move(q);
  cap = c;
}

char* pieceBuf::tail(std::size_t k) {
  if (n + k > cap) reserve(std::max(cap * 2, n + k));
  return p.get() + n;
}

void pieceBuf::append(const char* s, std::size_t k) {
  std::memcpy(tail(k), s, k);
  n += k;
}

pieceBuf hlsRunner::takeBuf() {
  std::lock_guard lk(poolMu_);
  if (pool_.empty()) return {};
  pieceBuf b = std::move(pool_.back());
  pool_.pop_back();
  b.n = 0;
  return b;
}

void hlsRunner::giveBuf(pieceBuf b) {
  if (!b.p) return;
  std::lock_guard lk(poolMu_);
  if (pool_.size() < kPoolKeep) pool_.push_back(std::move(b));
}

base::Result<int> hlsRunner::openAppend(track& t, int count) {
  t.output = jobDir_ + "/" + t.name + ".bin";
  t.app = std::make_unique<appendState>();
  appendState& a = *t.app;
  a.onDisk.assign(static_cast<std::size_t>(count), false);
  int fd = ::open(t.output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return diskErrno("cannot create the file", errno);
  auto pos = resumeTrack(fd, t.output, count);
  if (!pos) {
    ::close(fd);
    return pos.error();
  }
  int logFd = ::open(pieceLogPath(t.output).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    int en = errno;
    ::close(fd);
    return diskErrno("cannot create the file", en);
  }
  a.next = a.synced = pos->next;
  a.lastMap = pos->map;
  a.size = pos->size;
  a.fd = fd;
  a.logFd = logFd;
  // The index keeps only what the track file still holds; it goes on from there.
  std::string idx = pieceIndexPath(t.output);
  (void)writeFileAtomic(idx, pieceIndexText(readPieceIndex(t.output, a.next, a.size)), 0644);
  a.idxFd = ::open(idx.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return a.next;
}

Error hlsRunner::fetchFirstMap(track& t) {
  // Only the section the stream starts with; a change to another one later
  // is left to the final join.
  appendState& a = *t.app;
  if (a.next >= static_cast<int>(t.media.segs.size())) return {};
  int m = t.media.segs[static_cast<std::size_t>(a.next)].mapIdx;
  if (m < 0 || m == a.lastMap) return {};
  std::string bytes;
  if (Error e = fetchMap(t.media.maps[static_cast<std::size_t>(m)], bytes)) return e;
  // Kept as a file too: a reader of the stream address needs it before
  // the first piece is appended after it.
  (void)writeFileAtomic(mapFilePath(t.dir, m), bytes, 0644);
  std::lock_guard lk(a.mu);
  a.maps[m] = std::move(bytes);
  return {};
}

Error hlsRunner::storePiece(const track& t, int idx, const pieceBuf& data) {
  std::string path = segPath(t, idx), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return diskErrno("cannot create a file", errno);
  Error e = writeFully(fd, data.p.get(), data.n);
  if (::close(fd) != 0 && !e) e = Error::fromErrno("close", errno);
  if (e) {
    ::unlink(tmp.c_str());
    return diskErr("cannot write the file", e);
  }
  if (Error r = renameRetry(tmp, path)) {
    ::unlink(tmp.c_str());
    return diskErr("cannot store a piece", r);
  }
  return {};
}

Error hlsRunner::appendPiece(int ti, int idx, pieceBuf data) {
  track& t = tracks_[static_cast<std::size_t>(ti)];
  appendState& a = *t.app;
  bool atPosition;
  {
    std::lock_guard lk(a.mu);
    atPosition = a.fd >= 0 && !a.stopped && !a.draining && idx == a.next;
    if (atPosition) a.draining = true;  // this thread appends it, then what follows
  }
  if (atPosition) return drain(ti, &data);
  Error e = storePiece(t, idx, data);
  giveBuf(std::move(data));
  if (e) return e;
  return pieceStored(ti, idx);
}

Error hlsRunner::pieceStored(int ti, int idx) {
  appendState& a = *tracks_[static_cast<std::size_t>(ti)].app;
  {
    std::lock_guard lk(a.mu);
    a.onDisk[static_cast<std::size_t>(idx)] = true;
  }
  return drain(ti, nullptr);
}

Error hlsRunner::syncPosition(track& t, int atLeast) {
  if (!t.app) return {};
  appendState& a = *t.app;
  joinPos p;
  std::vector<int> done;
  {
    std::lock_guard lk(a.mu);
    if (a.fd < 0 || a.next - a.synced < std::max(atLeast, 1)) return {};
    p = {a.lastMap, a.next, a.size};
    done.swap(a.consumed);  // all of them below p.next
  }
  // Everything up to p is written before this flush starts, so the flush
  // covers it even while the appending goes on meanwhile. The piece log is
  // left alone: its lines before p are skipped when read.
  if (Error e = syncFile(a.fd)) return diskErr("cannot write the file", e);
  if (Error e = writeFileAtomic(joinPosPath(t.output), joinPosJson(p), 0644)) return diskErr("cannot write the file", e);
  {
    std::lock_guard lk(a.mu);
    a.synced = p.next;
  }
  for (int k : done) ::unlink(segPath(t, k).c_str());
  return {};
}

void hlsRunner::syncPositions() {
  for (auto& t : tracks_) {  // the list itself does not change while workers run
    Error e = syncPosition(t, kBlock);
    if (!e) continue;
    {
      std::lock_guard lk(mu_);
      if (!fatal_) fatal_ = e;
    }
    orderCv_.notify_all();
  }
}

Error hlsRunner::drain(int ti, pieceBuf* first) {
  track& t = tracks_[static_cast<std::size_t>(ti)];
  appendState& a = *t.app;
  const auto& segs = t.media.segs;
  const int count = static_cast<int>(segs.size());
  std::unique_lock lk(a.mu);
  const int firstIdx = a.next;  // a given first piece is the one at the write position
  if (!first) {
    if (a.draining || a.fd < 0 || a.stopped) return {};
    a.draining = true;
  }
  std::unique_ptr<char[]> buf;
  bool kernelCopy = true;
  Error err;
  while (a.next < count) {
    const int idx = a.next;
    const bool fromMem = first != nullptr;
    if (!fromMem && !a.onDisk[static_cast<std::size_t>(idx)]) break;
    const hlsSeg& s = segs[static_cast<std::size_t>(idx)];
    const std::string* init = nullptr;
    if (s.mapIdx >= 0 && s.mapIdx != a.lastMap) {
      auto m = a.maps.find(s.mapIdx);
      if (m == a.maps.end()) {
        // A section not fetched ahead: from here on the final join appends.
        a.stopped = true;
        break;
      }
      init = &m->second;  // `maps` does not change while pieces flow
    }
    const int fd = a.fd, logFd = a.logFd, idxFd = a.idxFd;
    const int mapAfter = init ? s.mapIdx : a.lastMap;
    const std::int64_t at = a.size;
    lk.unlock();
    std::int64_t added = 0;
    if (init) {
      err = writeFully(fd, init->data(), init->size());
      added += static_cast<std::int64_t>(init->size());
    }
    if (!err && !fromMem) {
      int in = ::open(segPath(t, idx).c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        err = Error::fromErrno("open", errno);
      } else {
        struct stat st {};
        if (::fstat(in, &st) == 0) added += st.st_size;
        err = appendFile(in, fd, buf, kernelCopy);
        ::close(in);
      }
    } else if (!err) {
      err = writeFully(fd, first->p.get(), first->n);
      added += static_cast<std::int64_t>(first->n);
    }
    // The piece counts as finished from this line on.
    if (!err) {
      std::string line = pieceLogLine(idx, at + added, mapAfter);
      err = writeFully(logFd, line.data(), line.size());
    }
    // Where it lies, for readers of the stream address (a failure here
    // costs them only this piece).
    if (!err && idxFd >= 0) {
      std::int64_t pieceAt = at + (init ? static_cast<std::int64_t>(init->size()) : 0);
      std::string line;
      if (init) line = pieceIndexLine(true, s.mapIdx, at, pieceAt);
      line += pieceIndexLine(false, idx, pieceAt, at + added);
      (void)writeFully(idxFd, line.data(), line.size());
    }
    if (fromMem) {
      giveBuf(std::move(*first));
      first = nullptr;
    }
    lk.lock();
    if (err) {
      a.stopped = true;
      break;
    }
    a.next = idx + 1;
    a.lastMap = mapAfter;
    a.size = at + added;
    if (!fromMem) a.consumed.push_back(idx);
  }
  a.draining = false;
  lk.unlock();
  if (first) {
    // Not appended (a section not fetched ahead): kept as its file for the join.
    Error e = storePiece(t, firstIdx, *first);
    giveBuf(std::move(*first));
    if (e) return e;
    std::lock_guard g(a.mu);
    a.onDisk[static_cast<std::size_t>(firstIdx)] = true;
  }
  if (err) return srcOf(err) ? err : diskErr("cannot write the file", err);
  return {};
}

Error hlsRunner::settleAppend(track& t) {
  if (!t.app) return {};
  // next and size count only whole appended pieces; bytes a failed append
  // left past them are cut off by the join, which truncates to the position.
  Error err = syncPosition(t, 1);
  appendState& a = *t.app;
  std::lock_guard lk(a.mu);
  if (a.fd >= 0) ::close(a.fd);
  if (a.logFd >= 0) ::close(a.logFd);
  if (a.idxFd >= 0) ::close(a.idxFd);
  a.fd = a.logFd = a.idxFd = -1;
  return err;
}

}  // namespace vtl::hls
