/*
 * Turns download records and the smaller records inside them into JSON text and back, next to a
 * few rules on status, resumability and segments. Writing leaves out most fields that are empty,
 * zero or false, and reading fills in a record that already holds its defaults, so the two sides
 * must agree on key names and on what a missing key means. downloadToJson and downloadFromJson are
 * the text entry points; the to_json and from_json pairs below them handle the nested records. The
 * code keeps no shared state.
 */
#include "internal/model/types.hpp"

#include <algorithm>

#include "internal/base/json.hpp"
#include "internal/model/types_json.hpp"

namespace vtl::model {

using base::Json;
using base::readField;

// A status other than these three, including an empty or unknown one, counts as not active.
bool Active(std::string_view st) {
  return st == status::Connecting || st == status::Downloading || st == status::Finishing;
}

// The number is the stored form of the "resumable" key, and resumabilityOf is its inverse, so
// changing a value here changes how saved records are read.
int resumabilityNumber(Resumability r) {
  switch (r) {
    case Resumability::no:
      return -1;
    case Resumability::unknown:
      return 0;
    case Resumability::yes:
      return 1;
  }
  // Reached only when r holds a value outside the enumerators, for instance through a cast; it
  // then counts as unknown.
  return 0;
}

// Goes by sign alone, so a stored 5 reads as yes and -7 as no; writing such a record again gives 1
// and -1.
Resumability resumabilityOf(std::int64_t n) {
  return n < 0 ? Resumability::no : n > 0 ? Resumability::yes : Resumability::unknown;
}

// The starting point for reading a record: a size of -1 stays apart from a real size of 0, and a
// record without a status comes up paused.
Download newDownloadTemplate() {
  Download d;
  d.Size = -1;
  d.Status = std::string(status::Paused);
  return d;
}

// Compares field by field, so a new field of Download has to be added here or a change in it goes
// unnoticed.
bool Download::operator==(const Download& o) const {
  // Headers are compared by content, since comparing the pointers would make two equal maps
  // differ. A null pointer equals an empty map.
  auto headersEqual = [](const std::shared_ptr<const HeaderMap>& a, const std::shared_ptr<const HeaderMap>& b) {
    if (a == b) return true;
    HeaderMap empty;
    return (a ? *a : empty) == (b ? *b : empty);
  };
  return ID == o.ID && URL == o.URL && FinalURL == o.FinalURL && Kind == o.Kind && Dir == o.Dir &&
         FileName == o.FileName && NameLocked == o.NameLocked && DirLocked == o.DirLocked &&
         Category == o.Category && Queue == o.Queue && QPos == o.QPos && Size == o.Size && Done == o.Done &&
         Status == o.Status && Err == o.Err && ErrCode == o.ErrCode && Resumable == o.Resumable &&
         MaxConns == o.MaxConns && Segments == o.Segments && ETag == o.ETag && SampleCheck == o.SampleCheck &&
         LastMod == o.LastMod && ContentType == o.ContentType && Referer == o.Referer &&
         UserAgent == o.UserAgent && HeadersEnc == o.HeadersEnc && headersEqual(Headers, o.Headers) &&
         User == o.User && PassEnc == o.PassEnc && Desc == o.Desc && Title == o.Title && PageURL == o.PageURL &&
         Created == o.Created && LastTry == o.LastTry && Finished == o.Finished && ActiveMs == o.ActiveMs &&
         AvgSpeed == o.AvgSpeed && LimitBps == o.LimitBps && Checksum == o.Checksum && PartPath == o.PartPath &&
         Pending == o.Pending && RetryAt == o.RetryAt && Retries == o.Retries && WasActive == o.WasActive &&
         QueueSkip == o.QueueSkip && NotBefore == o.NotBefore && OpenDone == o.OpenDone && Sequential == o.Sequential &&
         StreamKey == o.StreamKey && Replace == o.Replace &&
         HLS == o.HLS && YT == o.YT && BT == o.BT && MoveFrom == o.MoveFrom && MoveTo == o.MoveTo;
}

// Joins finished neighbours to keep the list short. Only entries next to each other in the list
// are compared, so segs should come in order of S. With S, E, P as (0,100,100), (100,200,200),
// (200,300,250) the result is (0,200,200), (200,300,250): the last one is unfinished and stays
// apart.
std::vector<Segment> mergeCompleteSegments(std::vector<Segment> segs) {
  std::vector<Segment> out;
  out.reserve(segs.size());
  // A negative E is an open end, so such a segment is never complete, however far P has come.
  auto complete = [](const Segment& s) { return s.E >= 0 && s.P >= s.E; };
  for (const auto& s : segs) {
    // E is exclusive: a segment follows on when its S equals the previous E. A gap or an overlap
    // prevents the join.
    if (!out.empty() && complete(out.back()) && complete(s) && s.S == out.back().E) {
      out.back().E = s.E;
      out.back().P = s.E;
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// Keys are written in the record's field order; optional ones only when set.
namespace {

template <class T>
void putIf(Json& j, const char* key, const T& v, bool cond) {
  // A skipped key leaves no trace in the JSON, so this suits only fields whose default equals the
  // skipped value.
  if (cond) j[key] = v;
}
void putStr(Json& j, const char* key, const std::string& v) { putIf(j, key, v, !v.empty()); }
void putInt(Json& j, const char* key, std::int64_t v) { putIf(j, key, v, v != 0); }
void putBool(Json& j, const char* key, bool v) { putIf(j, key, v, v); }

}  // namespace

// All three keys are written even when zero, since 0 is an ordinary start or position.
void to_json(Json& j, const Segment& s) { j = Json{{"s", s.S}, {"e", s.E}, {"p", s.P}}; }

void from_json(const Json& j, Segment& s) {
  // Anything but an object leaves the target as it was; the other readers here do the same.
  if (!j.is_object()) return;
  readField(j, "s", s.S);
  readField(j, "e", s.E);
  readField(j, "p", s.P);
}

void to_json(Json& j, const Checksum& c) {
  j = Json::object();
  j["algo"] = c.Algo;
  j["expected"] = c.Expected;
  putStr(j, "actual", c.Actual);
  putBool(j, "auto", c.Auto);
  putBool(j, "ok", c.OK);
}

void from_json(const Json& j, Checksum& c) {
  if (!j.is_object()) return;
  readField(j, "algo", c.Algo);
  readField(j, "expected", c.Expected);
  readField(j, "actual", c.Actual);
  readField(j, "auto", c.Auto);
  readField(j, "ok", c.OK);
}

void to_json(Json& j, const HLSInfo& h) {
  // Starting from an object matters when every field is at its default: the result is then {} and
  // the reader of Download, which accepts only objects, still finds the record present.
  j = Json::object();
  putStr(j, "variant", h.Variant);
  putStr(j, "audio", h.AudioURL);
  putStr(j, "label", h.Label);
  putInt(j, "total", h.Total);
  putInt(j, "doneSeg", h.DoneSeg);
  putBool(j, "toMp4", h.ToMP4);
}

void from_json(const Json& j, HLSInfo& h) {
  if (!j.is_object()) return;
  readField(j, "variant", h.Variant);
  readField(j, "audio", h.AudioURL);
  readField(j, "label", h.Label);
  readField(j, "total", h.Total);
  readField(j, "doneSeg", h.DoneSeg);
  readField(j, "toMp4", h.ToMP4);
}

void to_json(Json& j, const YTInfo& y) {
  j = Json::object();
  putStr(j, "format", y.Format);
  putStr(j, "label", y.Label);
  putBool(j, "audio", y.Audio);
}

void from_json(const Json& j, YTInfo& y) {
  if (!j.is_object()) return;
  readField(j, "format", y.Format);
  readField(j, "label", y.Label);
  readField(j, "audio", y.Audio);
}

void to_json(Json& j, const TorrentInfo& t) {
  j = Json::object();
  putStr(j, "hash", t.Hash);
  putBool(j, "meta", t.Meta);
  if (!t.Skip.empty()) j["skip"] = t.Skip;
  putInt(j, "uploaded", t.Uploaded);
  putInt(j, "seedMs", t.SeedMs);
}

void from_json(const Json& j, TorrentInfo& t) {
  if (!j.is_object()) return;
  readField(j, "hash", t.Hash);
  readField(j, "meta", t.Meta);
  // A list that is present replaces the old one; without the key the old one stays. Entries that
  // are not integers from 0 to 2^30 - 1 are dropped, which also keeps the conversion to int in
  // range.
  if (auto it = j.find("skip"); it != j.end() && it->is_array()) {
    t.Skip.clear();
    for (const auto& e : *it)
      if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() < (1 << 30))
        t.Skip.push_back(e.get<int>());
    // Sorting comes first because unique removes only adjacent duplicates: [5, 2, 5, -1] ends up
    // as [2, 5].
    std::sort(t.Skip.begin(), t.Skip.end());
    t.Skip.erase(std::unique(t.Skip.begin(), t.Skip.end()), t.Skip.end());
  }
  readField(j, "uploaded", t.Uploaded);
  readField(j, "seedMs", t.SeedMs);
}

// Keys do not always match the field names (LimitBps is "limit", BT is "torrent"), and each must
// be spelled the same in from_json. Headers is not written, only HeadersEnc, so a record holding
// headers does not compare equal after a round trip.
void to_json(Json& j, const Download& d) {
  j = Json::object();
  j["id"] = d.ID;
  j["url"] = d.URL;
  putStr(j, "finalUrl", d.FinalURL);
  j["kind"] = d.Kind;
  j["dir"] = d.Dir;
  j["fileName"] = d.FileName;
  putBool(j, "nameLocked", d.NameLocked);
  putBool(j, "dirLocked", d.DirLocked);
  j["category"] = d.Category;
  putStr(j, "queue", d.Queue);
  putInt(j, "qpos", d.QPos);
  // Written unconditionally: a size of 0 left out would come back as the template's -1, meaning a
  // different record.
  j["size"] = d.Size;
  j["done"] = d.Done;
  j["status"] = d.Status;
  putStr(j, "err", d.Err);
  putStr(j, "errCode", d.ErrCode);
  j["resumable"] = resumabilityNumber(d.Resumable);
  putInt(j, "maxConns", d.MaxConns);
  if (!d.Segments.empty()) j["segs"] = d.Segments;
  putStr(j, "etag", d.ETag);
  putBool(j, "sampleCheck", d.SampleCheck);
  putStr(j, "lastMod", d.LastMod);
  putStr(j, "ctype", d.ContentType);
  putStr(j, "referer", d.Referer);
  putStr(j, "ua", d.UserAgent);
  putStr(j, "headersEnc", d.HeadersEnc);
  putStr(j, "user", d.User);
  putStr(j, "passEnc", d.PassEnc);
  putStr(j, "desc", d.Desc);
  putStr(j, "title", d.Title);
  putStr(j, "pageUrl", d.PageURL);
  j["created"] = d.Created;
  putInt(j, "lastTry", d.LastTry);
  putInt(j, "finished", d.Finished);
  putInt(j, "activeMs", d.ActiveMs);
  putInt(j, "avgSpeed", d.AvgSpeed);
  putInt(j, "limit", d.LimitBps);
  if (d.Checksum) j["checksum"] = *d.Checksum;
  putStr(j, "part", d.PartPath);
  putBool(j, "pending", d.Pending);
  putInt(j, "retryAt", d.RetryAt);
  putInt(j, "retries", d.Retries);
  putBool(j, "wasActive", d.WasActive);
  putBool(j, "queueSkip", d.QueueSkip);
  putInt(j, "notBefore", d.NotBefore);
  putBool(j, "openDone", d.OpenDone);
  putBool(j, "sequential", d.Sequential);
  putStr(j, "streamKey", d.StreamKey);
  putBool(j, "replace", d.Replace);
  // The nested records are written whenever they are set, even with nothing in them, because their
  // presence is itself part of the record.
  if (d.HLS) j["hls"] = *d.HLS;
  if (d.YT) j["yt"] = *d.YT;
  if (d.BT) j["torrent"] = *d.BT;
  putStr(j, "moveFrom", d.MoveFrom);
  putStr(j, "moveTo", d.MoveTo);
}

// Fills d in place and does not reset it first, so pass a fresh record, as downloadFromJson does.
void from_json(const Json& j, Download& d) {
  if (!j.is_object()) return;
  readField(j, "id", d.ID);
  readField(j, "url", d.URL);
  readField(j, "finalUrl", d.FinalURL);
  readField(j, "kind", d.Kind);
  readField(j, "dir", d.Dir);
  readField(j, "fileName", d.FileName);
  readField(j, "nameLocked", d.NameLocked);
  readField(j, "dirLocked", d.DirLocked);
  readField(j, "category", d.Category);
  readField(j, "queue", d.Queue);
  readField(j, "qpos", d.QPos);
  readField(j, "size", d.Size);
  readField(j, "done", d.Done);
  readField(j, "status", d.Status);
  readField(j, "err", d.Err);
  readField(j, "errCode", d.ErrCode);
  // Goes through an int that starts from the current value, so d keeps its state if readField
  // stores nothing.
  int resumable = resumabilityNumber(d.Resumable);
  readField(j, "resumable", resumable);
  d.Resumable = resumabilityOf(resumable);
  readField(j, "maxConns", d.MaxConns);
  // Segments are appended to those d already has; entries that are not objects are skipped without
  // failing the whole record.
  if (auto it = j.find("segs"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_object()) d.Segments.push_back(e.get<Segment>());
  }
  readField(j, "etag", d.ETag);
  readField(j, "sampleCheck", d.SampleCheck);
  readField(j, "lastMod", d.LastMod);
  readField(j, "ctype", d.ContentType);
  readField(j, "referer", d.Referer);
  readField(j, "ua", d.UserAgent);
  readField(j, "headersEnc", d.HeadersEnc);
  readField(j, "user", d.User);
  readField(j, "passEnc", d.PassEnc);
  readField(j, "desc", d.Desc);
  readField(j, "title", d.Title);
  readField(j, "pageUrl", d.PageURL);
  readField(j, "created", d.Created);
  readField(j, "lastTry", d.LastTry);
  readField(j, "finished", d.Finished);
  readField(j, "activeMs", d.ActiveMs);
  readField(j, "avgSpeed", d.AvgSpeed);
  readField(j, "limit", d.LimitBps);
  // A value that is not an object, such as null, leaves the checksum unset; the same holds for the
  // nested records further down.
  if (auto it = j.find("checksum"); it != j.end() && it->is_object()) d.Checksum = it->get<Checksum>();
  readField(j, "part", d.PartPath);
  readField(j, "pending", d.Pending);
  readField(j, "retryAt", d.RetryAt);
  readField(j, "retries", d.Retries);
  readField(j, "wasActive", d.WasActive);
  readField(j, "queueSkip", d.QueueSkip);
  readField(j, "notBefore", d.NotBefore);
  readField(j, "openDone", d.OpenDone);
  readField(j, "sequential", d.Sequential);
  readField(j, "streamKey", d.StreamKey);
  readField(j, "replace", d.Replace);
  if (auto it = j.find("hls"); it != j.end() && it->is_object()) d.HLS = it->get<HLSInfo>();
  if (auto it = j.find("yt"); it != j.end() && it->is_object()) d.YT = it->get<YTInfo>();
  if (auto it = j.find("torrent"); it != j.end() && it->is_object()) d.BT = it->get<TorrentInfo>();
  readField(j, "moveFrom", d.MoveFrom);
  readField(j, "moveTo", d.MoveTo);
}

std::string downloadToJson(const Download& d) { return base::dumpJson(Json(d)); }

base::Result<Download> downloadFromJson(const std::string& text) {
  Json j = base::parseJson(text);
  // Valid JSON of another shape, such as an array, is refused too, since from_json would ignore it
  // and a blank template would pass for a record.
  if (j.is_discarded() || !j.is_object()) return base::Error::make("not a download record");
  // The template has to be in place before reading, as it supplies what the text lacks: "{}" gives
  // a paused download of size -1.
  Download d = newDownloadTemplate();
  from_json(j, d);
  return d;
}

}  // namespace vtl::model
