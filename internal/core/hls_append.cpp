// Appending finished pieces to the track file in playlist order while the
// download runs, so most bytes are written once instead of once as a piece
// and again by the join.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/core/files.hpp"
#include "internal/core/hls_assemble.hpp"
#include "internal/core/hls_runner.hpp"
#include "internal/core/srcerror.hpp"

namespace vtl::core {

using base::Error;

namespace {

// Early pieces held in memory per track, at most.
constexpr std::int64_t kWindowBytes = 24 << 20;
// Pieces appended between two recorded positions: a track of 40 pieces is recorded at 16, 32 and,
// after its last piece, 40.
constexpr int kBlock = 16;
// The longest a worker waits for room before it fetches anyway (the piece is
// then stored as a file if memory is still full).
constexpr auto kRoomWait = std::chrono::milliseconds(1000);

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

// Makes room for k more bytes after the n in use; the caller writes them and then raises n itself.
// Capacity at least doubles: cap 100 with n 90 and k 20 gives 200, not 110.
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

// Opens the track file and resumes at its recorded position, returning the index of the first
// piece still to append; without a usable position it starts from an empty file.
base::Result<int> hlsRunner::openAppend(track& t, int count) {
  t.output = jobDir_ + "/" + t.name + ".bin";
  t.app = std::make_unique<appendState>();
  appendState& a = *t.app;
  a.onDisk.assign(static_cast<std::size_t>(count), false);
  int fd = ::open(t.output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return diskErrno("cannot create the file", errno);
  auto pos = readJoinPos(t.output, count);
  // Bytes past the recorded size belong to pieces that will be appended again, so they are cut:
  // with next recorded as 32 and piece 33 half written, appending restarts at piece 32.
  if (pos && ::ftruncate(fd, pos->size) == 0) {
    a.next = a.synced = pos->next;
    a.lastMap = pos->map;
    a.size = pos->size;
  } else {
    ::unlink(joinPosPath(t.output).c_str());
    if (::ftruncate(fd, 0) != 0) {
      int en = errno;
      ::close(fd);
      return diskErrno("cannot write the file", en);
    }
  }
  // The descriptor starts at offset 0 and has no O_APPEND, so without this the new bytes would
  // overwrite the kept ones.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    int en = errno;
    ::close(fd);
    return diskErrno("cannot write the file", en);
  }
  a.fd = fd;
  return a.next;
}

// Without the section in maps, drain would stop at the first piece that needs it. The lock is
// taken only to store the bytes, not during the fetch.
Error hlsRunner::fetchFirstMap(track& t) {
  // Only the section the stream starts with; a change to another one later
  // is left to the final join.
  appendState& a = *t.app;
  if (a.next >= static_cast<int>(t.media.segs.size())) return {};
  int m = t.media.segs[static_cast<std::size_t>(a.next)].mapIdx;
  if (m < 0 || m == a.lastMap) return {};
  std::string bytes;
  if (Error e = fetchMap(t.media.maps[static_cast<std::size_t>(m)], bytes)) return e;
  std::lock_guard lk(a.mu);
  a.maps[m] = std::move(bytes);
  return {};
}

// Writes under a temporary name and renames at the end, so a file at segPath holds a whole piece.
Error hlsRunner::storePiece(const track& t, int idx, const pieceBuf& data) {
  std::string path = segPath(t, idx), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return diskErrno("cannot create a file", errno);
  Error e = appendAll(fd, data.p.get(), data.n);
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
  bool keep;
  {
    std::lock_guard lk(a.mu);
    auto n = static_cast<std::int64_t>(data.n);
    // The next piece is kept whatever its size, because drain can write it out at once. Others
    // must fit: with 23 MiB pending, a 2 MiB piece goes to a file.
    keep = a.fd >= 0 && !a.stopped && (idx == a.next || a.pendingBytes + n <= kWindowBytes);
    if (keep) {
      a.pendingBytes += n;
      a.pending.emplace(idx, std::move(data));
    }
  }
  if (!keep) {
    Error e = storePiece(t, idx, data);
    giveBuf(std::move(data));
    if (e) return e;
    return pieceStored(ti, idx);
  }
  return drain(ti);
}

void hlsRunner::waitForRoom(int ti, int idx) {
  appendState& a = *tracks_[static_cast<std::size_t>(ti)].app;
  std::unique_lock lk(a.mu);
  // The piece next in line must not wait, since those behind it stay in memory until it is
  // appended. Others go on once less than 12 MiB, half the window, is pending.
  ctx_->waitOn(a.room, lk, kRoomWait, [&] {
    return a.fd < 0 || a.stopped || idx <= a.next || a.pendingBytes < kWindowBytes / 2;
  });
}

Error hlsRunner::pieceStored(int ti, int idx) {
  appendState& a = *tracks_[static_cast<std::size_t>(ti)].app;
  {
    std::lock_guard lk(a.mu);
    a.onDisk[static_cast<std::size_t>(idx)] = true;
  }
  return drain(ti);
}

// The order guards against a crash: bytes are synced before a position counts them, and piece
// files are deleted only after that position is written, so a stored piece is either counted in
// the track file or still on its own.
Error hlsRunner::recordPosition(track& t, appendState& a, int next, int lastMap, std::int64_t size) {
  if (Error e = syncFile(a.fd)) return diskErr("cannot write the file", e);
  joinPos p{lastMap, next, size};
  if (Error e = writeFileAtomic(joinPosPath(t.output), joinPosJson(p), 0644)) return diskErr("cannot write the file", e);
  std::vector<int> done;
  {
    std::lock_guard lk(a.mu);
    done.swap(a.consumed);
    a.synced = next;
  }
  for (int k : done) ::unlink(segPath(t, k).c_str());
  return {};
}

// Appends pieces in order from next up to the first gap: with next 5 and pieces 6 and 7 waiting,
// nothing is written until 5 arrives, then all three are. File work runs without the lock.
Error hlsRunner::drain(int ti) {
  track& t = tracks_[static_cast<std::size_t>(ti)];
  appendState& a = *t.app;
  const auto& segs = t.media.segs;
  const int count = static_cast<int>(segs.size());
  std::unique_lock lk(a.mu);
  // One worker appends at a time; the others leave their piece in pending or onDisk, and the
  // running loop finds it when it looks again.
  if (a.draining || a.fd < 0 || a.stopped) return {};
  a.draining = true;
  std::unique_ptr<char[]> buf;
  bool kernelCopy = true;
  Error err;
  while (a.next < count) {
    const int idx = a.next;
    pieceBuf data;
    bool fromFile = false;
    if (auto it = a.pending.find(idx); it != a.pending.end()) {
      data = std::move(it->second);
      a.pendingBytes -= static_cast<std::int64_t>(data.n);
      a.pending.erase(it);
      a.room.notify_all();
    } else if (a.onDisk[static_cast<std::size_t>(idx)]) {
      fromFile = true;
    } else {
      break;
    }
    const hlsSeg& s = segs[static_cast<std::size_t>(idx)];
    const std::string* init = nullptr;
    // The section is written only when it differs from the last one in the file; a negative mapIdx
    // means the piece needs none.
    if (s.mapIdx >= 0 && s.mapIdx != a.lastMap) {
      auto m = a.maps.find(s.mapIdx);
      if (m == a.maps.end()) {
        // A section not fetched ahead: from here on the final join appends.
        if (!fromFile) {
          a.pendingBytes += static_cast<std::int64_t>(data.n);
          a.pending.emplace(idx, std::move(data));
        }
        a.stopped = true;
        break;
      }
      init = &m->second;  // `maps` does not change while pieces flow
    }
    const int fd = a.fd;
    lk.unlock();
    std::int64_t added = 0;
    if (init) {
      err = appendAll(fd, init->data(), init->size());
      added += static_cast<std::int64_t>(init->size());
    }
    if (!err && fromFile) {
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
      err = appendAll(fd, data.p.get(), data.n);
      added += static_cast<std::int64_t>(data.n);
    }
    giveBuf(std::move(data));
    lk.lock();
    if (err) {
      a.stopped = true;
      break;
    }
    a.next = idx + 1;
    if (init) a.lastMap = s.mapIdx;
    a.size += added;
    if (fromFile) a.consumed.push_back(idx);
    if (a.next % kBlock == 0 || a.next == count) {
      int next = a.next, lastMap = a.lastMap;
      std::int64_t size = a.size;
      lk.unlock();
      err = recordPosition(t, a, next, lastMap, size);
      lk.lock();
      if (err) {
        a.stopped = true;
        break;
      }
    }
  }
  // Cleared under the same lock hold in which the loop found no next piece, so a piece delivered
  // afterwards starts its own drain and is not stranded.
  a.draining = false;
  a.room.notify_all();  // stopped, or at a piece not there yet
  lk.unlock();
  if (err) return srcOf(err) ? err : diskErr("cannot write the file", err);
  return {};
}

// Ends appending for the track: early pieces still in memory become files, the position is
// recorded if it moved, and the descriptor is closed. No drain may be running, as it writes to fd
// without the lock.
Error hlsRunner::settleAppend(track& t) {
  if (!t.app) return {};
  appendState& a = *t.app;
  std::map<int, pieceBuf> early;
  int next, lastMap, synced;
  std::int64_t size;
  {
    std::lock_guard lk(a.mu);
    early.swap(a.pending);
    a.pendingBytes = 0;
    next = a.next;
    lastMap = a.lastMap;
    size = a.size;
    synced = a.synced;
  }
  Error err;
  for (auto& [idx, data] : early) {
    if (!err) err = storePiece(t, idx, data);
    giveBuf(std::move(data));
  }
  // next and size count only whole appended pieces; bytes a failed append
  // left past them are cut off by the join, which truncates to the position.
  if (!err && next != synced && next > 0) err = recordPosition(t, a, next, lastMap, size);
  std::lock_guard lk(a.mu);
  if (a.fd >= 0) ::close(a.fd);
  // From here on drain returns at once and appendPiece stores pieces as files.
  a.fd = -1;
  return err;
}

}  // namespace vtl::core
