// ytRunner: the command line, progress from yt-dlp's lines, and the result
// moved into place.
#include "internal/ytdlp/ytdlp_runner.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "internal/model/config.hpp"
#include "internal/model/filename.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/tools_install.hpp"
#include "internal/ytdlp/ytdlp.hpp"

namespace vtl::ytdlp {

namespace fs = std::filesystem;
using base::Error;
using plat::makeDirs;
using plat::moveFile;
using plat::removeRetry;
namespace code = model::code;
namespace status = model::status;
using model::Category;
using model::Download;
using model::ErrorCode;
using model::Resumability;
using model::SanitizeFileName;
using model::SegView;
using model::Settings;
using model::diskErr;
using model::diskErrno;
using model::errCanceled;
using model::makeSrcErr;
using engine::runEnd;
using engine::runHost;
using engine::runTimes;
using tools::isFile;

namespace {

// Carries out one yt-dlp download: run() calls execute(), which builds the command line, hands the
// printed lines to line() and at the end moves the file from the working folder to its claimed
// name. line() keeps the byte counters and the phase under mu_; progress(), detail() and the stall
// check read them under the same lock. The output templates among the arguments and the parser in
// line() are a pair and must change together. run() reports to the host first and signals done_
// last.
constexpr const char* kMediaExts[] = {".mp4", ".m4v", ".mkv", ".webm", ".mov", ".flv", ".avi",
                                      ".wmv", ".ts",  ".3gp", ".mp3",  ".m4a", ".aac", ".opus",
                                      ".ogg", ".oga", ".weba", ".wav", ".flac", ".mka", ".wma"};

// The result includes the dot: "media.mp4" gives ".mp4". A dot before the last slash belongs to a
// folder, so "/a.b/media" gives an empty string.
std::string extOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns at least one element, even for empty text, which is why line() can read f[0] without a
// check. Empty fields are kept so positions do not shift.
std::vector<std::string> splitBar(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto bar = s.find('|', start);
    if (bar == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, bar - start));
    start = bar + 1;
  }
}

// The last n non-empty lines of text, trimmed, joined by " / ".
std::string lastLines(std::string_view text, int n) {
  std::vector<std::string> got;
  while (!text.empty() && static_cast<int>(got.size()) < n) {
    auto nl = text.find_last_of('\n');
    std::string_view l = nl == std::string_view::npos ? text : text.substr(nl + 1);
    // Walks backwards; once no newline is left the text becomes empty and the loop ends. Blank
    // lines do not count towards n.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    std::string t = plat::trimSpace(l);
    if (!t.empty()) got.insert(got.begin(), std::move(t));
  }
  std::string out;
  for (const auto& l : got) out += (out.empty() ? "" : " / ") + l;
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Replaces the extension only if it is a known media one: "clip.webm" with ".mp4" becomes
// "clip.mp4", while "Talk v2.5" becomes "Talk v2.5.mp4" because ".5" is part of the title. ext has
// to bring its own dot.
std::string ytFinalName(const std::string& current, const std::string& ext) {
  std::string name = current;
  std::string old = lower(extOf(name));
  if (!old.empty() && std::find(std::begin(kMediaExts), std::end(kMediaExts), old) != std::end(kMediaExts))
    name.resize(name.size() - old.size());
  return SanitizeFileName(name + ext);
}

// Fallback for when yt-dlp's reported path is unusable. Extensions are not compared with the media
// list: the newest entry that is neither a folder nor a partial download wins, and an empty string
// means there was none or the folder could not be opened.
std::string newestMedia(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  std::string best;
  struct timespec bestTime {};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Leftovers of an unfinished download, such as "media.mp4.part-Frag3", must not be taken for
    // the result.
    if (endsWith(name, ".part") || endsWith(name, ".ytdl") || name.find(".part-") != std::string::npos) continue;
    std::string path = plat::joinPath(folder, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Nanoseconds break ties within the same second; with equal times the entry read first stays.
    bool newer = best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
                 (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec);
    if (newer) {
      best = path;
      bestTime = st.st_mtim;
    }
  }
  ::closedir(d);
  return best;
}

// -1 means unknown, which keeps it apart from a real count of 0. yt-dlp prints "NA" for a missing
// field; "1048576.0" gives 1048576.
std::int64_t ytRunner::num(std::string_view text) {
  std::string t = plat::trimSpace(text);
  if (t.empty() || t == "NA" || t == "None") return -1;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v < 0 || v > 9e18) return -1;
  // strtod also takes hexadecimal, so "0x10" gets this far and is refused by its x.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == 'e' || c == 'E')) return -1;
  return static_cast<std::int64_t>(v);
}

// The runner has its own context, made from the host's: execute() passes it to the tool, and run()
// asks it whether the download was stopped.
ytRunner::ytRunner(std::shared_ptr<runHost> host, runTimes times) : host_(std::move(host)), times_(times) {
  ctx_ = base::Context::withCancel(host_->context());
}

// Handles three kinds of line, told apart by the first field: "vtl" for progress, "vtlsize" for
// the expected size and "vtlfile" for the finished path. Other output is ignored. finalPath is
// written only for "vtlfile".
void ytRunner::line(std::string_view text, std::string& finalPath) {
  std::string t = plat::trimSpace(text);
  auto f = splitBar(t);
  if (f[0] == "vtl" && f.size() >= 5) {
    std::int64_t n = num(f[2]);
    std::int64_t total = num(f[3]);
    // The exact total is often missing, so the estimate stands in for it.
    if (total < 1) total = num(f[4]);
    std::lock_guard lk(mu_);
    if (f[1] == "downloading") {
      if (n >= 0) {
        // The count went back: yt-dlp started the next file (sound after picture).
        if (n + 65536 < cur_) base_ += cur_;
        // base_ holds the bytes of files already done and cur_ those of the current one. A drop
        // from 50,000,000 to 1,024 exceeds the 65,536 margin and starts a new file; a drop from
        // 1,000,000 to 990,000 is only a correction.
        cur_ = n;
      }
      if (total > 0) curTotal_ = total;
      phase_ = "receiving";
    } else if (f[1] == "finished") {
      // n is -1 when the count is missing, and max then keeps the last known value. Clearing cur_
      // afterwards stops the next file's low count from adding these bytes a second time.
      cur_ = std::max(cur_, n);
      base_ += cur_;
      cur_ = curTotal_ = 0;
      phase_ = "converting";
    }
  } else if (f[0] == "vtlfile" && f.size() >= 2) {
    std::string rest = f[1];
    // A path may itself contain bars, so the split pieces are joined again.
    for (std::size_t i = 2; i < f.size(); ++i) rest += "|" + f[i];
    finalPath = plat::trimSpace(rest);
  } else if (f[0] == "vtlsize" && f.size() >= 2) {
    std::int64_t n = num(f[1]);
    if (n >= 1) {
      std::lock_guard lk(mu_);
      expected_ = n;
    }
  }
}

// Returns bytes done and total, with -1 for an unknown total. With a 50 MB picture done and 2 of 5
// MB of sound received, and no expected size, it gives 52 and 55.
std::pair<std::int64_t, std::int64_t> ytRunner::progress() {
  std::lock_guard lk(mu_);
  std::int64_t done = base_ + cur_;
  std::int64_t total = -1;
  if (expected_ >= 1) total = expected_;
  else if (curTotal_ >= 1) total = curTotal_ + base_;
  // Sizes can be estimates, so the total is raised to the received count if that has passed it.
  if (total >= 0 && total < done) total = done;
  return {done, total};
}

std::vector<SegView> ytRunner::detail() {
  // progress() takes mu_ itself, so it has to run before the lock below.
  auto [done, total] = progress();
  if (total < 1) return {};
  std::lock_guard lk(mu_);
  SegView v;
  v.Start = 0;
  v.End = total;
  v.Recv = done;
  v.Busy = true;
  v.State = phase_.empty() ? "receiving" : phase_;
  return {v};
}

void ytRunner::run() {
  // Keeps this object alive until the final signal, even if the host drops its reference in
  // finished().
  auto self = shared_from_this();
  Error err = execute();
  active_ = 0;
  // Has to be read before cancel() below, which would make every run look stopped.
  bool stopped = ctx_->done() || ErrorCode(err) == code::Canceled;
  bool progressed = progress().first > 0;
  ctx_->cancel();
  // A stop is reported with an empty runEnd, so it does not appear as a failure.
  if (stopped) host_->finished(this, runEnd{});
  else host_->finished(this, runEnd{!err, err, progressed, ""});
  done_.signal();
}

Error ytRunner::execute() {
  std::string ytdlp = host_->toolPath("yt-dlp");
  if (ytdlp.empty())
    return makeSrcErr(
        {.Code = code::Tool, .Msg = "yt-dlp is not installed yet (Options, Video)", .Fatal = true});
  Download rec = host_->record();
  if (rec.PartPath.empty())
    return makeSrcErr({.Code = code::Internal, .Msg = "no place to store the download", .Fatal = true});
  // yt-dlp works in a folder of its own, derived from the part path, so its fragments stay apart
  // and can be removed together.
  std::string work = workDir(rec.PartPath);
  if (Error e = makeDirs(work, 0755)) return diskErr("cannot create the working folder", e);

  std::string ffmpeg = host_->toolPath("ffmpeg");
  std::string selector = rec.YT && !rec.YT->Format.empty() ? rec.YT->Format : "bv*+ba/b";
  bool audioOnly = rec.YT && rec.YT->Audio;
  if (ffmpeg.empty()) {
    // Without ffmpeg only alternatives that come as one file can work. A selector such as "bv*+ba"
    // leaves nothing, and the run ends before yt-dlp is started.
    selector = singleFileSelector(selector);
    if (selector.empty())
      return makeSrcErr(
          {.Code = code::NeedFFmpeg,
           .Msg = "ffmpeg is not installed, so picture and sound cannot be joined (Options, Video)",
           .Fatal = true});
  }
  auto snap = host_->settings();
  int conns = rec.MaxConns >= 1 ? rec.MaxConns : (snap ? snap->MaxConns : 1);
  // The download's own setting goes before the general one, and the result stays within 1 to 8: 16
  // becomes 8.
  conns = std::clamp(conns, 1, 8);
  std::int64_t rate = 0;
  // The smaller of the two limits applies. A rate of 0 sets no limit and is skipped, so 0 and
  // 500,000 give 500,000.
  for (std::int64_t r : {host_->ownLimiter().Rate(), host_->allLimiter().Rate()})
    if (r > 0 && (rate == 0 || r < rate)) rate = r;

  // The bars put each value where line() expects it: status in f[1], received bytes in f[2], total
  // in f[3], estimate in f[4]. --newline gives every update its own line, and --progress is needed
  // because --print makes yt-dlp quiet.
  std::vector<std::string> args = {
      "--newline", "--progress", "--progress-template",
      "download:vtl|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress.total_bytes_estimate)s",
      "--print", "before_dl:vtlsize|%(filesize,filesize_approx)s", "--print", "after_move:vtlfile|%(filepath)s",
      "-P", work, "-o", "media.%(ext)s", "--retries", "10", "--fragment-retries", "10", "--concurrent-fragments",
      std::to_string(conns), "-f", selector};
  if (!(snap && snap->ServerTime)) args.emplace_back("--no-mtime");
  if (!ffmpeg.empty()) {
    // The forced mp3 and mp4 match the extensions that ytChoices shows when ffmpeg is present.
    args.insert(args.end(), {"--ffmpeg-location", ffmpeg});
    if (audioOnly) args.insert(args.end(), {"-x", "--audio-format", "mp3"});
    else args.insert(args.end(), {"--merge-output-format", "mp4"});
  }
  if (rate > 0) args.insert(args.end(), {"--limit-rate", std::to_string(rate)});
  // After "--" an address that begins with a dash is not read as an option.
  args.insert(args.end(), {"--", rec.URL});

  // A yt-dlp that prints nothing for this long has hung. Its own quiet steps
  // (solving a site's challenge, a retry after its 20 s socket time-out) take
  // longer than a connection's silence, so the bound is a multiple of the
  // idle time; while it converts (ffmpeg) it may be quiet for as long as
  // that takes.
  int idleSec = snap ? std::max(5, snap->IdleTimeoutSec) : 45;
  ytStall stall;
  stall.after = times_.ToolSilence > std::chrono::milliseconds(0) ? times_.ToolSilence
                                                                  : std::chrono::milliseconds(3000LL * idleSec);
  stall.applies = [this] {
    std::lock_guard lk(mu_);
    return phase_ != "converting";
  };

  std::string finalPath;
  tailBuffer outTail;  // what it printed last, for a run that ends without a file
  auto r = runYtdlp(
      ctx_, ytdlp, ytCallFor(snap ? *snap : Settings{}, host_->toolPath("deno")), args,
      [&](std::string_view l) {
        line(l, finalPath);
        outTail.write(l.data(), l.size());
        // The newline is put back so that lastLines can separate the lines again.
        outTail.write("\n", 1);
      },
      [&] {
        active_ = 1;
        host_->update([](Download& d) {
          // Only Connecting is moved on, so another status set in the meantime is not overwritten.
          if (d.Status == status::Connecting) d.Status = std::string(status::Downloading);
          d.Resumable = Resumability::yes;
        });
      },
      stall);
  active_ = 0;
  if (!r.started) return r.err;
  // Cancellation is checked before the stall and the tool's error, so a user's stop is not
  // reported as a failure of yt-dlp.
  if (ctx_->done()) return errCanceled();
  if (r.stalled) {
    host_->logf("yt-dlp stopped for %s: nothing printed for %lld s", rec.ID.c_str(),
             static_cast<long long>(stall.after.count() / 1000));
    return makeSrcErr({.Code = code::Tool,
                       .Msg = "yt-dlp stopped making progress (nothing for " +
                              std::to_string(std::max<long long>(1, stall.after.count() / 1000)) +
                              " seconds)"});
  }
  if (r.err) {
    Error e = ytError(r.errOut, r.err);
    // The merging alternatives were removed above when ffmpeg is absent, so "format not available"
    // then most likely means that the video exists only as separate streams.
    if (ErrorCode(e) == code::Format && ffmpeg.empty())
      e = makeSrcErr(
          {.Code = code::NeedFFmpeg,
           .Msg =
               "this video comes as separate picture and sound; ffmpeg is needed to join them (Options, Video)",
           .Fatal = true});
    host_->logf("yt-dlp failed for %s: %s", rec.ID.c_str(), plat::trimSpace(r.errOut).c_str());
    return e;
  }

  // The reported path is used only if a file is really there; otherwise the working folder is
  // searched.
  std::string produced = !finalPath.empty() && isFile(finalPath) ? finalPath : newestMedia(work);
  if (produced.empty()) {
    // Its error output, else the last lines it printed.
    std::string said = plat::trimSpace(r.errOut);
    if (said.empty()) said = lastLines(outTail.str(), 3);
    if (said.empty()) said = "it printed nothing";
    if (said.size() > 600) {
      std::size_t cut = said.size() - 600;
      while (cut < said.size() && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
      said = "…" + said.substr(cut);
    }
    return makeSrcErr({.Code = code::Tool, .Msg = "yt-dlp finished without a file: " + said, .Fatal = true});
  }
  struct stat st {};
  if (::stat(produced.c_str(), &st) != 0) return diskErrno("cannot move the finished file into place", errno);
  std::int64_t size = st.st_size;
  std::string ext = extOf(produced);

  {
    // From here on the progress polls see the finished file's size.
    std::lock_guard lk(mu_);
    base_ = expected_ = size;
    // Cleared so that base_ + cur_ is exactly the file's size, not the size plus the last stream.
    cur_ = curTotal_ = 0;
  }
  std::string target;
  // The extension comes from the file yt-dlp produced, so the name follows the real result even if
  // another type was expected.
  host_->claimName(ytFinalName(host_->record().FileName, ext), [&](Download& d, const std::string& name) {
    d.FileName = name;
    // The category follows the final name unless the folder is locked; if no category matches, the
    // present one stays.
    if (!d.DirLocked)
      if (auto s = host_->settings()) {
        Category c = CategoryFor(*s, name);
        if (!c.ID.empty()) d.Category = c.ID;
      }
    d.Size = d.Done = size;
    // Uses the name handed to this callback, so the move goes to the same name as the record.
    target = plat::joinPath(d.Dir, name);
  });
  // The move has to come before the clean-up, because the file normally lies inside the working
  // folder. If it fails, that folder is left with the file in it.
  if (Error e = moveFile(produced, target)) return diskErr("cannot move the finished file into place", e);
  std::error_code ec;
  // The error_code form does not throw, and its result is ignored: the download is already in
  // place, so leftovers do not make it fail.
  fs::remove_all(work, ec);
  (void)removeRetry(rec.PartPath);
  return {};
}

}  // namespace vtl::ytdlp
