// A download's file as its local stream address reads it: the final file,
// or the part file and what is written of it so far.
#include "internal/hls/hls_runner.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"

namespace vtl::manager {

namespace status = model::status;
using model::Segment;

std::int64_t StreamSource::readableFrom(std::int64_t off) const {
  if (off < 0) return 0;
  if (Completed) return Size >= 0 ? std::max<std::int64_t>(0, Size - off) : 0;
  if (Run) {
    std::int64_t n = Run->writtenFrom(off);
    if (n >= 0) return n;
  }
  // No run (or one that keeps no part file): what the record says is on disk.
  std::int64_t n = 0, at = off;
  for (const Segment& s : Segments) {
    if (s.E >= 0 && s.E <= at) continue;
    if (s.S > at || s.P <= at) break;
    n += s.P - at;
    at = s.P;
    if (s.E < 0 || s.P < s.E) break;
  }
  return n;
}

base::Result<StreamSource> Manager::StreamOf(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto f = items_.find(id);
  if (f == items_.end()) return ErrNotFound;
  const item& it = *f->second;
  const model::Download& d = it.d;
  StreamSource s;
  s.ID = d.ID;
  s.Key = d.StreamKey;
  s.Kind = d.Kind;
  s.Status = d.Status;
  s.FileName = d.FileName;
  s.ContentType = d.ContentType;
  s.Completed = d.Status == status::Completed;
  s.Path = s.Completed ? d.Dir + "/" + d.FileName : d.PartPath;
  if (const kindEntry* k = kindNamed(d.Kind); k && k->playlist && !s.Completed && !d.PartPath.empty()) {
    s.Playlist = true;
    s.JobDir = hls::hlsRunner::jobDir(d.PartPath);
  }
  s.Size = d.Size;
  s.Segments = d.Segments;
  s.Run = it.run;
  s.Written = it.written;
  return s;
}

}  // namespace vtl::manager
