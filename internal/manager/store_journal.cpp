// The journal of the state file: the changes an operation waits for are
// appended to "state.journal" as one line each, made durable, and folded
// into the next whole write of "state.json", which empties the journal. An
// acknowledged add then costs a few records, not the whole list.
//
// A line is the CRC-32 of its JSON in 8 hex digits, a blank, and the JSON
// {"gen": G, "put": [records], "del": [ids]}; lines of older journals carry
// no checksum and start with "{". The state file names the generation its
// journal belongs to; a whole write names the next one, so lines left behind
// by a crash between that write and the journal's emptying are never applied
// over the newer list. A line cut short by a crash (no line end) was never
// acknowledged and is dropped; a damaged line inside the journal is skipped,
// the lines after it that verify are applied, and the damaged journal is set
// aside at the next whole write.
//
// The journal keeps room reserved on its volume ahead of its end, so that
// the small changes it takes still fit once the volume has filled up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "internal/base/json.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/types_json.hpp"
#include "internal/plat/files.hpp"

namespace vtl::manager {

using base::Error;
using base::Json;
using plat::readFile;
using plat::renameRetry;
using plat::writeFully;
using model::Download;
using model::newDownloadTemplate;

namespace {

constexpr const char* kJournalFile = "state.journal";
constexpr std::int64_t kJournalLeast = 1 << 20;  // folded into the list after this much
constexpr std::int64_t kJournalAhead = 1 << 20;  // room kept reserved past the end

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  return rc == 0 ? Error() : Error::fromErrno("sync " + dir, e);
}

std::uint32_t crcOf(std::string_view s) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at once; a line is far smaller.
  return static_cast<std::uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Blocks for the bytes [from, from+len) of fd without changing its size.
bool reserveRoom(int fd, std::int64_t from, std::int64_t len) {
#if defined(__linux__)
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
#elif defined(__APPLE__)
  (void)from;
  fstore_t st{};
  st.fst_flags = F_ALLOCATEALL;
  st.fst_posmode = F_PEOFPOSMODE;
  st.fst_length = len;
  return ::fcntl(fd, F_PREALLOCATE, &st) != -1;
#else
  (void)fd;
  (void)from;
  (void)len;
  return false;
#endif
}

// The JSON of one line, or discarded when the line is damaged.
Json lineJson(std::string_view line) {
  if (!line.empty() && line.front() == '{') return base::parseJson(std::string(line));  // older form
  if (line.size() < 10 || line[8] != ' ') return Json(Json::value_t::discarded);
  std::uint32_t want = 0;
  for (int i = 0; i < 8; ++i) {
    char c = line[static_cast<size_t>(i)];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return Json(Json::value_t::discarded);
    want = want << 4 | static_cast<std::uint32_t>(v);
  }
  std::string_view body = line.substr(9);
  if (crcOf(body) != want) return Json(Json::value_t::discarded);
  return base::parseJson(std::string(body));
}

// The line that carries json, checksum first.
std::string journalLine(std::string_view json) {
  char head[10];
  std::snprintf(head, sizeof head, "%08x ", static_cast<unsigned>(crcOf(json)));
  std::string line(head, 9);
  line.append(json);
  line += '\n';
  return line;
}

}  // namespace

void Manager::replayJournal(std::vector<Download>& recs, std::uint64_t gen) {
  std::string path = dir_ + "/" + kJournalFile;
  auto bytes = readFile(path);
  if (!bytes) return;
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < recs.size(); ++i) at[recs[i].ID] = i;
  std::vector<bool> gone(recs.size(), false);
  size_t lines = 0, good = 0, damaged = 0;
  for (size_t pos = 0; pos < bytes->size();) {
    size_t end = bytes->find('\n', pos);
    if (end == std::string::npos) break;  // cut short: never acknowledged
    Json line = lineJson(std::string_view(*bytes).substr(pos, end - pos));
    pos = end + 1;
    good = pos;
    if (!line.is_object()) {
      damaged++;
      continue;
    }
    auto g = line.find("gen");
    if (g == line.end() || !g->is_number_unsigned() || g->get<std::uint64_t>() != gen) continue;
    lines++;
    if (auto put = line.find("put"); put != line.end() && put->is_array()) {
      for (const auto& rec : *put) {
        if (!rec.is_object()) continue;
        Download d = newDownloadTemplate();
        from_json(rec, d);
        if (d.ID.empty()) continue;
        if (auto f = at.find(d.ID); f != at.end()) {
          recs[f->second] = std::move(d);
          gone[f->second] = false;
        } else {
          at[d.ID] = recs.size();
          recs.push_back(std::move(d));
          gone.push_back(false);
        }
      }
    }
    if (auto del = line.find("del"); del != line.end() && del->is_array()) {
      for (const auto& id : *del) {
        if (!id.is_string()) continue;
        if (auto f = at.find(id.get<std::string>()); f != at.end()) gone[f->second] = true;
      }
    }
  }
  // What follows the last whole line would join the next line appended.
  if (good < bytes->size()) {
    if (::truncate(path.c_str(), static_cast<off_t>(good)) == 0)
      logf("state: the end of the journal was cut short and is dropped");
    else
      logf("state: cannot drop the cut-off end of the journal: %s", std::strerror(errno));
  }
  if (damaged > 0) {
    // Kept in place (its good lines are in it) until a whole write holds
    // them; then it is set aside for inspection.
    journalDamaged_ = true;
    logf("state: %zu damaged line(s) in the journal were skipped", damaged);
  }
  journalSize_ = static_cast<std::int64_t>(good);
  if (lines == 0) return;
  std::vector<Download> kept;
  kept.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(recs[i]));
  recs.swap(kept);
  logf("state: %zu change(s) taken from the journal", lines);
}

bool Manager::journalHasRoom() {
  std::lock_guard wl(writeMu_);
  return journalSize_ < std::max(kJournalLeast, stateSize_);
}

Error Manager::openJournalLocked() {
  if (journalFd_ >= 0) return {};
  std::string path = dir_ + "/" + kJournalFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  // The new file's name must last as well as its lines: tried again with
  // the next line.
  if (Error e = syncDir(dir_)) {
    ::close(fd);
    return e;
  }
  struct stat st {};
  journalSize_ = ::fstat(fd, &st) == 0 ? st.st_size : journalSize_;
  journalFd_ = fd;
  journalRoom_ = journalSize_;
  reserveJournalLocked(0);
  return {};
}

void Manager::reserveJournalLocked(std::int64_t need) {
  if (journalFd_ < 0 || journalRoom_ - journalSize_ >= need + kJournalAhead / 2) return;
  std::int64_t until = journalSize_ + need + kJournalAhead;
  if (reserveRoom(journalFd_, journalRoom_, until - journalRoom_)) journalRoom_ = until;
  // Without room to spare the line still goes where it fits.
}

void Manager::prepareJournal() {
  std::lock_guard wl(writeMu_);
  if (Error e = openJournalLocked()) logf("journal: %s", e.message().c_str());
}

void Manager::resetJournal() {
  std::string path = dir_ + "/" + kJournalFile;
  if (journalDamaged_) {
    // Its good lines are in the list now: keep it for inspection as a
    // damaged state file is kept, and start a new one.
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string aside = dir_ + "/state.corrupt-" + std::to_string(secs.count()) + ".journal";
    if (auto e = renameRetry(path, aside)) {
      logf("state: cannot set the damaged journal aside: %s", e.message().c_str());
      ::unlink(path.c_str());
    } else {
      logf("state: the journal was damaged and is kept as %s", aside.c_str());
    }
    journalDamaged_ = false;
    journalSize_ = journalRoom_ = 0;
    if (Error e = openJournalLocked()) logf("journal: %s", e.message().c_str());
    return;
  }
  if (journalFd_ < 0) {
    ::unlink(path.c_str());
    journalSize_ = journalRoom_ = 0;
    if (Error e = openJournalLocked()) logf("journal: %s", e.message().c_str());
    return;
  }
  // Emptied in place, and its room taken again at once (the write of the
  // list just found room on the volume).
  if (::ftruncate(journalFd_, 0) != 0) {
    logf("journal: cannot empty it: %s", std::strerror(errno));
    ::close(journalFd_);
    journalFd_ = -1;
    ::unlink(path.c_str());
  }
  journalSize_ = journalRoom_ = 0;
  if (journalFd_ >= 0) reserveJournalLocked(0);
  else if (Error e = openJournalLocked()) logf("journal: %s", e.message().c_str());
}

Error Manager::appendJournal() {
  std::lock_guard wl(writeMu_);
  std::vector<Download> changed;
  std::vector<std::string> removed;
  std::uint64_t rev;
  {
    std::lock_guard lk(mu_);
    rev = rev_;
    auto take = [&](item& it) {
      it.saveDirty = false;
      if (it.rev > savedRev_) changed.push_back(savedRecordLocked(it));
    };
    if (changedAll_) {
      for (const auto& id : order_) take(*items_.at(id));
    } else {
      // In the order of their first change, which for new downloads is the
      // list's order, as the replay appends them.
      for (const auto& e : changed_) {
        auto live = items_.find(e.id);
        if (live != items_.end() && live->second.get() == e.it) take(*live->second);
      }
    }
    changed_.clear();
    changedAll_ = false;
    removed.swap(removedSinceSave_);
  }
  if (changed.empty() && removed.empty()) {
    savedRev_ = rev;
    return {};
  }
  Json put = Json::array();
  for (const auto& d : changed) put.push_back(d);
  std::string line = journalLine(base::dumpJson(Json{{"gen", journalGen_}, {"put", std::move(put)}, {"del", removed}}));

  Error err;
  {
    std::lock_guard lk(saveMu_);
    std::string path = dir_ + "/" + kJournalFile;
    err = openJournalLocked();
    if (!err) {
      reserveJournalLocked(static_cast<std::int64_t>(line.size()));
      struct stat st;
      std::int64_t before = ::fstat(journalFd_, &st) == 0 ? st.st_size : -1;
      if (Error e = writeFully(journalFd_, line.data(), line.size()))
        err = Error::fromErrno("write " + path, e.sysErrno());
      if (!err && ::fdatasync(journalFd_) != 0) err = Error::fromErrno("sync " + path, errno);
      // A line written in part must not join the next one: cut it off.
      if (err && before >= 0 && ::ftruncate(journalFd_, before) == 0) journalRoom_ = std::min(journalRoom_, before);
      if (!err) journalSize_ = before >= 0 ? before + static_cast<std::int64_t>(line.size())
                                           : journalSize_ + static_cast<std::int64_t>(line.size());
    }
    if (!err) stateWrites_++;
  }
  if (err) {
    unsaved(removed);
    return err;
  }
  savedRev_ = rev;
  return {};
}

}  // namespace vtl::manager
