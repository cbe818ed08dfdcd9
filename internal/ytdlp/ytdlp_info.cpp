// yt-dlp's answers: the lenient JSON reading, the choices offered, the labels,
// the single-file selector, the base name and the error codes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/base/json.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/plat.hpp"
#include "internal/ytdlp/ytdlp.hpp"

namespace vtl::ytdlp {

using base::Error;
using base::Json;
namespace code = model::code;
using model::SanitizeFileName;
using model::VideoFormat;
using model::makeSrcErr;

namespace {

// Turns yt-dlp's output into data for the rest of the program. parseYTInfo fills a ytInfo through
// readInfo and readFormat, and ytChoices turns that into VideoFormat entries carrying selector
// strings for a later yt-dlp run. cleanJSON prepares raw text for a strict parser; parseYTInfo
// does not call it, so that step belongs to the caller. A field of the wrong type reads as zero,
// empty or false, so only bad JSON or a wrong overall shape makes parsing fail. For failed runs,
// ytError maps the error text to a code through an ordered phrase table. No state is carried from
// one call to the next.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- lenient fields

double looseNum(const Json* v) {
  // Accepts a JSON number or a string holding one: 12.5 and "12.5" both give 12.5. Missing or
  // unreadable values give 0, which the callers here treat as unknown.
  if (!v) return 0;
  if (v->is_number()) {
    double d = v->get<double>();
    return std::isfinite(d) ? d : 0;
  }
  // Other types go through dump(), so true or null becomes a word that strtod cannot read and ends
  // up as 0.
  std::string raw = v->is_string() ? v->get<std::string>() : v->dump();
  raw = plat::trimSpace(raw);
  while (!raw.empty() && raw.front() == '"') raw.erase(0, 1);
  while (!raw.empty() && raw.back() == '"') raw.pop_back();
  if (raw.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(raw.c_str(), &end);
  // The whole text has to be consumed, so "720p" counts as 0 and not as 720.
  if (end != raw.c_str() + raw.size() || !std::isfinite(d)) return 0;
  // strtod also reads "nan", "inf" and hexadecimal; only decimal numbers count.
  for (char c : raw)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return 0;
  return d;
}

// A number is not converted: a numeric value in a text field reads as empty.
std::string looseStr(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
bool looseFlag(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The pointer refers into j, so it is usable only while j is alive and unchanged; null means the
// key is absent.
const Json* field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Converting an out-of-range double to int is undefined in C++, so the range is tested first. The
// test is phrased so that NaN fails it as well. 1080.9 becomes 1080.
int toInt(double d) {
  if (!(d > -2147483648.0 && d < 2147483648.0)) return 0;
  return static_cast<int>(d);
}

// An entry that is not an object gives a blank format, which ytChoices drops later because it has
// neither ID nor Ext. Ext and the codecs are lowered here because ytChoices compares them with
// lower-case text such as "m4a" and "avc1".
ytFormat readFormat(const Json& j) {
  ytFormat f;
  if (!j.is_object()) return f;
  f.ID = looseStr(field(j, "format_id"));
  f.Protocol = looseStr(field(j, "protocol"));
  f.Ext = lower(looseStr(field(j, "ext")));
  f.VCodec = lower(looseStr(field(j, "vcodec")));
  f.ACodec = lower(looseStr(field(j, "acodec")));
  f.Height = toInt(looseNum(field(j, "height")));
  f.Size = looseNum(field(j, "filesize"));
  f.SizeApx = looseNum(field(j, "filesize_approx"));
  f.TBR = looseNum(field(j, "tbr"));
  f.HasDRM = looseFlag(field(j, "has_drm"));
  return f;
}

// Fills out from one JSON object and calls itself for playlist entries. A null succeeds and leaves
// out as it was, so a null entry still takes its place in Entries as a blank ytInfo. An entry of
// another non-object type fails the whole answer.
bool readInfo(const Json& j, ytInfo& out, int depth) {
  if (j.is_null()) return true;
  // The top level is depth 0, so objects down to depth 8 are read and one at depth 9 is refused;
  // this bounds the recursion on deeply nested input.
  if (!j.is_object() || depth > 8) return false;
  out.Type = looseStr(field(j, "_type"));
  out.Title = looseStr(field(j, "title"));
  out.Thumbnail = looseStr(field(j, "thumbnail"));
  out.Duration = looseNum(field(j, "duration"));
  out.IsLive = looseFlag(field(j, "is_live"));
  if (auto* fs = field(j, "formats"); fs && fs->is_array())
    for (const auto& f : *fs) out.Formats.push_back(readFormat(f));
  out.Ext = lower(looseStr(field(j, "ext")));
  out.Height = toInt(looseNum(field(j, "height")));
  if (auto* es = field(j, "entries"); es && es->is_array()) {
    for (const auto& e : *es) {
      ytInfo entry;
      if (!readInfo(e, entry, depth + 1)) return false;
      out.Entries.push_back(std::move(entry));
    }
  }
  // Taken from the answer's own field and not from Entries.size(), so the two can differ.
  out.Count = toInt(looseNum(field(j, "playlist_count")));
  return true;
}

// Bytes, from the best source present: exact size, approximate size, then bit rate times duration.
// A TBR of 1000 over 60 s gives 1000 * 1000 / 8 * 60 = 7,500,000. 0 means unknown.
std::int64_t sizeEstimate(const ytFormat& f, double duration) {
  double v = 0;
  if (f.Size > 0) v = f.Size;
  else if (f.SizeApx > 0) v = f.SizeApx;
  else if (f.TBR > 0 && duration > 0) v = f.TBR * 1000 / 8 * duration;
  // 9e18 lies just under the int64 maximum, so the cast below stays defined; the negated
  // comparison also catches NaN.
  if (!(v > 0) || v > 9e18) return 0;
  return static_cast<std::int64_t>(v);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Puts the same height in place of each %d, however many the template has: "b[height<=%d]/b" with
// 720 gives "b[height<=720]/b". Any other % is copied unchanged.
std::string withHeight(const char* fmt, int h) {
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(h);
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- JSON

std::string cleanJSON(std::string_view bytes) {
  // Text printed ahead of the object is cut at the first line that begins with a brace: "WARNING:
  // x\n{...}" keeps only "{...}". Without such a line the text stays whole and the parser decides.
  std::string s = plat::trimSpace(bytes);
  if (!s.empty() && s.front() != '{') {
    auto at = s.find("\n{");
    if (at != std::string::npos) s.erase(0, at + 1);
  }
  // Without either word there is nothing to replace, so the character scan is skipped.
  if (s.find("NaN") == std::string::npos && s.find("Infinity") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  bool inStr = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      out.push_back(c);
      // A backslash and the character after it are copied as a pair, so an escaped quote does not
      // end the string. Words such as NaN inside a title therefore stay untouched.
      if (c == '\\' && i + 1 < s.size()) out.push_back(s[++i]);
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
      out.push_back(c);
    } else if (s.compare(i, 3, "NaN") == 0) {
      out += "null";
      // The loop's own ++i skips the last letter, so each branch advances by one less than the
      // word's length.
      i += 2;
    } else if (s.compare(i, 9, "-Infinity") == 0) {
      // The minus has to go together with the word; copied by itself it would leave "-null", which
      // is not valid JSON.
      out += "null";
      i += 8;
    } else if (s.compare(i, 8, "Infinity") == 0) {
      out += "null";
      i += 7;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parser exceptions end here and become an Error. A bare null parses to an empty ytInfo and counts
// as success.
base::Result<ytInfo> parseYTInfo(std::string_view json) {
  Json j;
  try {
    j = Json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
  ytInfo info;
  if (!readInfo(j, info, 0)) return Error::make("the answer is not a video description");
  return info;
}

// ---------------------------------------------------------------- choices

std::string labelFor(int height, std::string_view ext) {
  // A known height wins: (1080, "mp4") gives "1080p MP4", and (720, "") gives "720p" because the
  // trailing space is trimmed. Without a height, "mp3" gives "audio MP3", "webm" gives "video
  // WEBM" and an empty extension gives "video".
  std::string e = upper(std::string(ext));
  if (height > 0) return plat::trimSpace(std::to_string(height) + "p " + e);
  static const char* audio[] = {"aac", "m4a", "mka", "mp3", "oga", "ogg", "wav", "wma", "flac", "opus", "weba"};
  std::string l = lower(std::string(ext));
  for (const char* a : audio)
    if (l == a) return "audio " + e;
  if (!e.empty()) return "video " + e;
  return "video";
}

// ff says whether ffmpeg can be used to join or convert. The result lists video choices from the
// tallest down, then at most one audio choice.
ytChoiceSet ytChoices(const ytInfo& info, bool ff) {
  ytChoiceSet out;
  // With no format list there is a single choice, "b", described by the top-level height and
  // extension.
  if (info.Formats.empty()) {
    VideoFormat c;
    c.Selector = "b";
    c.Label = labelFor(info.Height, info.Ext);
    c.Ext = info.Ext;
    c.Height = info.Height;
    out.formats.push_back(std::move(c));
    out.bestHeight = info.Height;
    return out;
  }
  std::vector<const ytFormat*> kept;
  for (const auto& f : info.Formats) {
    if (f.HasDRM || f.Protocol == "mhtml") continue;
    if (f.ID.empty() && f.Ext.empty()) continue;
    if (!f.video() && !f.audio()) continue;
    // These pointers refer into info.Formats, which is not changed while they are in use.
    kept.push_back(&f);
  }
  if (kept.empty()) return out;

  bool hasVideo = false, hasAudio = false;
  const ytFormat* bestAudio = nullptr;
  const ytFormat* bestM4A = nullptr;
  for (const ytFormat* f : kept) {
    hasVideo |= f->video();
    hasAudio |= f->audio();
    if (f->audio() && !f->video()) {
      if (!bestAudio || f->TBR > bestAudio->TBR) bestAudio = f;
      if (f->Ext == "m4a" && (!bestM4A || f->TBR > bestM4A->TBR)) bestM4A = f;
    }
  }
  // From here on bestM4A may be a sound-only format with another extension; it is null only if
  // there is no sound-only format.
  if (!bestM4A) bestM4A = bestAudio;
  // If the kept formats have only picture or only sound, nothing could be joined, so a silent
  // video is acceptable even without ffmpeg.
  bool silentOK = !hasVideo || !hasAudio;

  std::map<int, const ytFormat*, std::greater<int>> byHeight;
  for (const ytFormat* f : kept) {
    if (!f->video() || f->Height <= 0) continue;
    // Updated before the next filter, so it can exceed every height offered: a silent 1080 and a
    // 360 with sound, without ffmpeg, give bestHeight 1080 but only the 360 choice.
    out.bestHeight = std::max(out.bestHeight, f->Height);
    if (!(ff || f->audio() || silentOK)) continue;
    auto& slot = byHeight[f->Height];
    if (!slot) {
      slot = f;
      continue;
    }
    auto standing = [ff](const ytFormat* x) { return ff ? startsWith(x->VCodec, "avc1") : x->Ext == "mp4"; };
    bool a = standing(f), b = standing(slot);
    // The preferred kind wins first and bit rate decides only between equals. With ffmpeg, an avc1
    // format at 2000 beats a vp9 one at 3000 of the same height. On a full tie the earlier one
    // stays.
    if ((a && !b) || (a == b && f->TBR > slot->TBR)) slot = f;
  }

  int n = 0;
  for (const auto& [height, f] : byHeight) {
    // The map is sorted in descending order, so the ten tallest heights survive.
    if (n++ == 10) break;
    VideoFormat c;
    std::int64_t est = sizeEstimate(*f, info.Duration);
    if (ff) {
      // Alternatives run from strict to loose: exact height with avc1 and m4a, exact height with
      // any codec, at most this height, then anything. The download can thus still go ahead if the
      // formats differ by then.
      c.Selector = withHeight(
          "bv*[height=%d][vcodec^=avc1]+ba[ext=m4a]/bv*[height=%d]+ba[ext=m4a]/bv*[height=%d]+ba/"
          "bv*[height<=%d]+ba/b[height<=%d]/bv*+ba/b",
          height);
      c.Ext = "mp4";
      // Sound is added only to a known picture size; otherwise the sound's size alone would be
      // shown as the total. 50 MB of picture and 5 MB of sound give 55 MB.
      if (!f->audio() && bestM4A && est > 0) est += sizeEstimate(*bestM4A, info.Duration);
    } else {
      c.Selector = withHeight("b[height<=%d]/b", height);
      c.Ext = f->Ext;
    }
    c.Label = labelFor(height, c.Ext);
    c.Height = height;
    c.Size = est;
    out.formats.push_back(std::move(c));
  }

  // Reached when there is video but no height could be offered, for example because the formats
  // carry no height.
  if (out.formats.empty() && hasVideo) {
    if (ff) {
      VideoFormat c;
      c.Selector = "bv*+ba/b";
      c.Label = "video";
      c.Ext = "mp4";
      out.formats.push_back(std::move(c));
    } else {
      const ytFormat* pick = nullptr;
      for (const ytFormat* f : kept)
        if (f->video() && (f->audio() || silentOK) && (!pick || f->TBR > pick->TBR)) pick = f;
      if (pick) {
        VideoFormat c;
        c.Selector = "b";
        c.Label = labelFor(0, pick->Ext);
        c.Ext = pick->Ext;
        c.Size = sizeEstimate(*pick, info.Duration);
        out.formats.push_back(std::move(c));
      } else {
        // Every video format here is silent and needs joining, so the caller is told ffmpeg is
        // required. An audio choice may still follow below.
        out.needFfmpeg = true;
      }
    }
  }

  if (hasAudio) {
    if (ff) {
      VideoFormat c;
      // "b" is the fallback for sites whose sound comes only inside combined files; the size is
      // then left at 0, since bestAudio is null.
      c.Selector = "ba/b";
      c.Label = "audio MP3";
      c.Ext = "mp3";
      c.Size = bestAudio ? sizeEstimate(*bestAudio, info.Duration) : 0;
      c.Audio = true;
      out.formats.push_back(std::move(c));
    } else if (bestM4A) {
      VideoFormat c;
      c.Selector = "ba[ext=m4a]/ba";
      c.Label = "audio " + upper(bestM4A->Ext);
      c.Ext = bestM4A->Ext;
      c.Size = sizeEstimate(*bestM4A, info.Duration);
      c.Audio = true;
      out.formats.push_back(std::move(c));
    }
  }
  return out;
}

// Keeps the alternatives that need no joining, in their order:
// "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b" becomes "b[height<=720]/b". An empty result means
// that every alternative needed a merge.
std::string singleFileSelector(std::string_view sel) {
  std::vector<std::string> parts;
  std::string cur;
  int square = 0, round = 0;
  for (char c : sel) {
    // A slash separates alternatives only outside brackets and parentheses. Closing signs without
    // an opening one are ignored, so the counters never go negative.
    if (c == '[') ++square;
    else if (c == ']' && square > 0) --square;
    else if (c == '(') ++round;
    else if (c == ')' && round > 0) --round;
    if (c == '/' && square == 0 && round == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  std::string out;
  for (auto& p : parts) {
    std::string t = plat::trimSpace(p);
    if (t.empty()) continue;
    bool merge = false;
    // A plus inside square brackets belongs to a filter and does not count. Parentheses are not
    // tracked here, so "(bv+ba)" is dropped as a merge.
    int depth = 0;
    for (char c : t) {
      if (c == '[') ++depth;
      else if (c == ']' && depth > 0) --depth;
      else if (c == '+' && depth == 0) merge = true;
    }
    if (merge) continue;
    if (!out.empty()) out.push_back('/');
    out += t;
  }
  return out;
}

std::string videoBaseName(const std::string& title, const std::string& host) {
  std::string t = plat::trimSpace(title);
  return SanitizeFileName(t.empty() ? host + " video" : t);
}

// ---------------------------------------------------------------- errors

namespace {

// The phrases have to be lower case, because ytError searches a lowered copy of the text.
struct errRow {
  std::string_view code;
  bool fatal;
  std::vector<std::string_view> phrases;
  int message;  // 0 the text, 1 "no downloadable video...", 2 "yt-dlp: %s"
};

// The first row with a matching phrase wins, so narrow rows come before broad ones. "not available
// in your country" must reach Geo before Gone's "is not available", "ffmpeg not found" must
// precede plain "ffmpeg", and an HTTP 429 that says "too many requests" becomes OverLimit before
// Site.
const std::vector<errRow>& errRows() {
  static const std::vector<errRow> rows = {
      {code::Format, true, {"requested format is not available", "requested format not available"}, 0},
      {code::DRM, true, {"drm"}, 0},
      {code::URL, true, {"unsupported url", "is not a valid url", "no video could be found"}, 1},
      {code::NeedFFmpeg,
       true,
       {"ffmpeg not found", "ffmpeg is not installed", "ffprobe and ffmpeg not found", "ffmpeg could not be found"},
       0},
      {code::Tool, true, {"ffmpeg", "ffprobe", "postprocessing", "conversion failed"}, 0},
      {code::Site,
       true,
       {"javascript runtime", "js runtime", "challenge solving failed", "nsig extraction failed",
        "signature extraction failed"},
       0},
      {code::BotCheck, true, {"not a bot"}, 0},
      {code::Geo,
       true,
       {"in your country", "from your location", "geo restrict", "geo-restrict", "georestrict", "geo block",
        "geo-block", "geoblock"},
       0},
      {code::Auth,
       true,
       {"sign in", "log in", "login required", "logged in", "private video", "members-only", "members only",
        "registered users", "requires authentication", "password", "confirm your age", "age-restricted",
        "age restricted", "--cookies"},
       0},
      {code::Live, true, {"live event", "is live", "premieres in"}, 0},
      {code::OverLimit, true, {"rate-limit", "rate limit", "try again later", "too many requests"}, 0},
      {code::Gone,
       true,
       {"http error 404", "http error 410", "video unavailable", "has been removed", "does not exist",
        "no longer available", "is not available", "isn't available", "is unavailable"},
       0},
      {code::NoSpace, true, {"no space left", "errno 28"}, 0},
      {code::Disk, true, {"permission denied", "unable to open for writing", "errno 13"}, 0},
      {code::Site,
       true,
       {"http error 403", "http error 429", "unable to extract", "no video formats", "please report this issue"},
       0},
      {code::Network,
       false,
       {"timed out", "connection", "getaddrinfo", "name resolution", "failed to resolve", "network",
        "unable to download", "incomplete"},
       0},
  };
  return rows;
}

}  // namespace

Error ytError(std::string_view errOut, const Error& procErr) {
  std::string text;
  std::size_t start = 0;
  while (start <= errOut.size()) {
    std::size_t end = errOut.find('\n', start);
    if (end == std::string_view::npos) end = errOut.size();
    std::string line = plat::trimSpace(errOut.substr(start, end - start));
    // Each ERROR line overwrites the one before, so the last one is reported.
    if (line.rfind("ERROR:", 0) == 0) text = plat::trimSpace(std::string_view(line).substr(6));
    start = end + 1;
  }
  // Without an ERROR line the end of the output is used, and the process error only if the output
  // is blank.
  if (text.empty()) {
    text = plat::trimSpace(errOut);
    if (text.size() > 300) text = text.substr(text.size() - 300);
    if (text.empty() && procErr) text = procErr.message();
  }
  if (text.size() > 400) text.resize(400);

  std::string low = lower(text);
  // The typographic apostrophe (U+2019, three bytes) becomes a plain one so that "isn't available"
  // matches either spelling.
  for (std::size_t at; (at = low.find("\xE2\x80\x99")) != std::string::npos;) low.replace(at, 3, "'");
  for (const auto& row : errRows()) {
    for (auto p : row.phrases) {
      if (low.find(p) == std::string::npos) continue;
      std::string msg = row.message == 1 ? "no downloadable video was found at this address (" + text + ")" : text;
      return makeSrcErr({.Code = row.code, .Msg = std::move(msg), .Fatal = row.fatal});
    }
  }
  // Unmatched text is fatal and keeps yt-dlp's own words.
  return makeSrcErr({.Code = code::Tool, .Msg = "yt-dlp: " + text, .Fatal = true});
}

}  // namespace vtl::ytdlp
