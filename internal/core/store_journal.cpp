// The journal of the state file: the changes an operation waits for are
// appended to "state.journal" as one line each, made durable, and folded
// into the next whole write of "state.json", which removes the journal. An
// acknowledged add then costs a few records, not the whole list.
//
// A line is {"gen": G, "put": [records], "del": [ids]}. The state file names
// the generation its journal belongs to; a whole write names the next one,
// so lines left behind by a crash between that write and the journal's
// removal are never applied over the newer list. A line cut short by a crash
// ends the replay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "internal/base/json.hpp"
#include "internal/core/files.hpp"
#include "internal/core/manager.hpp"
#include "internal/core/types_json.hpp"

namespace vtl::core {

using base::Error;
using base::Json;

namespace {

constexpr const char* kJournalFile = "state.journal";
constexpr std::int64_t kJournalLeast = 1 << 20;  // always room for this much

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  return rc == 0 ? Error() : Error::fromErrno("sync " + dir, e);
}

}  // namespace

void Manager::replayJournal(std::vector<Download>& recs, std::uint64_t gen) {
  std::string path = dir_ + "/" + kJournalFile;
  auto bytes = readFile(path);
  if (!bytes) return;
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < recs.size(); ++i) at[recs[i].ID] = i;
  std::vector<bool> gone(recs.size(), false);
  size_t lines = 0, good = 0;
  for (size_t pos = 0; pos < bytes->size();) {
    size_t end = bytes->find('\n', pos);
    if (end == std::string::npos) break;  // cut short: never acknowledged
    Json line = base::parseJson(bytes->substr(pos, end - pos));
    pos = end + 1;
    if (!line.is_object()) break;
    good = pos;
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

void Manager::resetJournal() {
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = -1;
  journalSize_ = 0;
  ::unlink((dir_ + "/" + kJournalFile).c_str());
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
  std::string line = base::dumpJson(Json{{"gen", journalGen_}, {"put", std::move(put)}, {"del", removed}});
  line += '\n';

  Error err;
  {
    std::lock_guard lk(saveMu_);
    std::string path = dir_ + "/" + kJournalFile;
    if (journalFd_ < 0) {
      journalFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (journalFd_ < 0) {
        err = Error::fromErrno("open " + path, errno);
      } else if (Error e = syncDir(dir_)) {
        // The new file's name must last as well as its lines: tried again
        // with the next line.
        err = e;
        ::close(journalFd_);
        journalFd_ = -1;
      }
    }
    if (!err) {
      struct stat st;
      std::int64_t before = ::fstat(journalFd_, &st) == 0 ? st.st_size : -1;
      if (Error e = writeFully(journalFd_, line.data(), line.size()))
        err = Error::fromErrno("write " + path, e.sysErrno());
      if (!err && ::fdatasync(journalFd_) != 0) err = Error::fromErrno("sync " + path, errno);
      // A line written in part must not join the next one: cut it off.
      if (err && before >= 0) (void)::ftruncate(journalFd_, before);
    }
    if (!err) stateWrites_++;
  }
  if (err) {
    unsaved(removed);
    return err;
  }
  savedRev_ = rev;
  journalSize_ += static_cast<std::int64_t>(line.size());
  return {};
}

}  // namespace vtl::core
