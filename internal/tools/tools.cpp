// Tool lookup and the ffmpeg calls.
#include "internal/tools/tools.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/model/config.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::tools {

using namespace std::chrono_literals;
using base::Error;
using plat::readFile;
using plat::writeFileAtomic;
using model::Settings;

namespace {

// Finds the path of a helper program and runs ffmpeg, ffprobe and version queries as child
// processes. toolPath gathers the search places from the settings, the process and its
// environment, and toolPathFrom searches them in order. ffmpegJoin writes its child's identity to
// a record file and removes it once the child has been waited for; endLeftover reads such a record
// in a later run and kills the group only if the identity still matches. Failures come back as
// values, either an empty string or an err field.
std::string settingFor(const Settings& s, std::string_view name) {
  if (name == "ffmpeg") return s.FfmpegPath;
  if (name == "yt-dlp") return s.YtDlpPath;
  return {};
}

std::string lastBytes(std::string_view s, std::size_t n) {
  s = std::string_view(s).substr(s.size() > n ? s.size() - n : 0);
  return std::string(s);
}

}  // namespace

std::string toolPathFrom(std::string_view name, const toolRoots& r) {
  std::string n(name);
  std::string set = plat::trimSpace(r.setting);
  // The chosen program runs only while nobody else can change it (it may
  // have changed since it was chosen, or the file was edited by hand); the
  // file checked is the one run, links resolved.
  if (!set.empty() && plat::fileExists(set))
    if (auto trusted = plat::TrustedProgram(set)) return *trusted;
  if (!r.dataDir.empty()) {
    std::string p = plat::joinPath(plat::joinPath(r.dataDir, "tools"), n);
    if (plat::isExecutableFile(p)) return p;
  }
  if (!r.exePath.empty()) {
    std::string p = plat::joinPath(plat::joinPath(plat::parentDir(r.exePath), "tools"), n);
    if (plat::isExecutableFile(p)) return p;
  }
  std::string found = plat::findOnPath(n, r.pathVar);
  if (found.empty()) return {};
  // A relative PATH entry gives a relative hit, which would mean another file once the working
  // directory changes. In /srv, "./bin/ffmpeg" loses its "./" and becomes /srv/bin/ffmpeg; if
  // getcwd fails, the relative path is returned.
  if (found.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) found = plat::joinPath(cwd, found.rfind("./", 0) == 0 ? found.substr(2) : found);
  }
  return found;
}

std::string toolPath(const Settings* s, const std::string& dataDir, std::string_view name) {
  toolRoots r;
  if (s) r.setting = settingFor(*s, name);
  r.dataDir = dataDir;
  r.exePath = plat::executablePath();
  const char* path = std::getenv("PATH");
  // getenv gives null for an unset variable, which must not reach a std::string.
  r.pathVar = path ? path : "";
  return toolPathFrom(name, r);
}

std::string toolsToJson(const std::vector<ToolInfo>& tools) {
  base::Json list = base::Json::array();
  for (const auto& t : tools) {
    base::Json j{{"name", t.Name},         {"path", t.Path},         {"version", t.Version},
                 {"installed", t.Installed}, {"installing", t.Installing}, {"progress", t.Progress}};
    if (!t.Error.empty()) j["error"] = t.Error;
    j["canInstall"] = t.CanInstall;
    if (t.CanInstall && t.ApproxMB > 0) j["approxMB"] = t.ApproxMB;
    list.push_back(std::move(j));
  }
  return base::dumpJson(list);
}

std::string toolVersion(const base::Ctx& ctx, std::string_view name, const std::string& path) {
  if (path.empty()) return {};
  auto limited = base::Context::withTimeout(ctx, 25s);
  auto r = plat::captureOutput(limited, path, {name == "ffmpeg" ? "-version" : "--version"}, 64 << 10);
  if (!r || r->code != 0) return {};
  std::string line = r->out.substr(0, r->out.find('\n'));
  line = plat::trimSpace(line);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t j = line.find_first_of(" \t", i);
    if (j == std::string::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  std::string v = line;
  if (name == "ffmpeg" && words.size() >= 3 && words[0] == "ffmpeg" && words[1] == "version") v = words[2];
  else if (name == "deno" && words.size() >= 2 && words[0] == "deno") v = words[1];
  return v.substr(0, 40);
}

void endLeftover(const std::string& record) {
  auto text = readFile(record);
  if (!text) return;
  std::string id = plat::trimSpace(*text);
  long pid = std::strtol(id.c_str(), nullptr, 10);
  // The whole identity is compared because the system reuses pid numbers. The negative pid then
  // addresses the process group that ffmpegJoin asked for with OwnGroup, and pid > 0 matters
  // because kill(0) would hit the caller's own group.
  if (pid > 0 && !id.empty() && plat::processIdentity(static_cast<pid_t>(pid)) == id) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // Not our child: it is reaped by whoever adopted it.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (plat::processIdentity(static_cast<pid_t>(pid)) == id && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  ::unlink(record.c_str());
}

mediaProbe mediaDuration(const base::Ctx& ctx, const std::string& ffmpeg, const std::string& file) {
  mediaProbe res;
  std::string probe = plat::joinPath(plat::parentDir(ffmpeg), "ffprobe");
  if (!plat::isExecutableFile(probe)) {
    const char* path = std::getenv("PATH");
    probe = plat::findOnPath("ffprobe", path ? path : "");
  }
  if (probe.empty()) return res;
  // Stays true on the failures below, so a caller can tell a missing ffprobe from an unreadable
  // file.
  res.found = true;
  auto limited = base::Context::withTimeout(ctx, 60s);
  auto r = plat::captureOutput(limited, probe,
                               {"-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", "--", file},
                               4096);
  if (!r) {
    res.err = Error::wrap("cannot run ffprobe", r.error());
    return res;
  }
  std::string line = plat::trimSpace(r->out.substr(0, r->out.find('\n')));
  char* end = nullptr;
  double v = std::strtod(line.c_str(), &end);
  // The line must be a number to its last character: "12.48" passes, "N/A" stops strtod at once
  // and is refused. !(v >= 0) also refuses NaN, which v < 0 would let through.
  if (r->code != 0 || line.empty() || end != line.c_str() + line.size() || !(v >= 0)) {
    res.err = Error::make("ffprobe cannot read the playing time of the result");
    return res;
  }
  res.seconds = v;
  return res;
}

toolRun ffmpegJoin(const base::Ctx& ctx, const std::string& ffmpeg, const std::string& video,
                   const std::string& audio, const std::string& out, const std::string& record) {
  toolRun res;
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error", "-i", video};
  if (!audio.empty()) {
    args.emplace_back("-i");
    args.push_back(audio);
    // With two inputs the streams are named: the video of input 0, where "?" tolerates its
    // absence, and the first sound track of input 1, which must exist.
    for (const char* a : {"-map", "0:v:0?", "-map", "1:a:0"}) args.emplace_back(a);
  }
  for (const char* a : {"-c", "copy", "-movflags", "+faststart", "-f", "mp4"}) args.emplace_back(a);
  args.push_back(out);

  if (ctx->done()) {
    res.err = ctx->err();
    return res;
  }
  auto pipe = plat::makePipe();
  if (!pipe) {
    res.err = Error::wrap("cannot start ffmpeg", pipe.error());
    return res;
  }
  plat::SpawnOptions opts;
  opts.OwnGroup = true;
  opts.Stderr = pipe->second;
  // The parent's copy of the write end is closed right after the start; while it stayed open, the
  // read loop below would never see end of file.
  auto p = plat::startProcess(ffmpeg, args, opts);
  ::close(pipe->second);
  if (!p) {
    ::close(pipe->first);
    res.err = Error::wrap("cannot start ffmpeg", p.error());
    return res;
  }
  std::string errText;
  bool recorded = false;
  if (!record.empty()) {
    std::string id = plat::processIdentity(p->pid());
    // A failed record does not stop the join; only a record written here is unlinked later.
    recorded = !id.empty() && !writeFileAtomic(record, id + "\n", 0644);
  }
  {
    plat::Process proc = *p;
    auto hook = ctx->onCancel([proc] { plat::KillTree(proc); });
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe->first, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errText.append(buf, static_cast<std::size_t>(n));
      // The pipe is read to its end because a full one would block ffmpeg. Past 64 KiB the text is
      // cut to its last 16 KiB, still ample for the 300 bytes of errTail.
      if (errText.size() > (64 << 10)) errText.erase(0, errText.size() - (16 << 10));
    }
    ::close(pipe->first);
    auto code = p->wait();
    if (recorded) ::unlink(record.c_str());
    res.errTail = lastBytes(plat::trimSpace(errText), 300);
    // Tested before the exit status, since an ffmpeg killed by the hook fails too and the caller
    // should see ctx's error.
    if (ctx->done()) {
      res.err = ctx->err();
    } else if (!code) {
      res.err = code.error();
    } else if (*code != 0) {
      res.err = Error::make("ffmpeg exited with status " + std::to_string(*code));
    } else {
      struct stat st {};
      if (::stat(out.c_str(), &st) != 0 || st.st_size <= 0) res.err = Error::make("ffmpeg wrote no output");
    }
  }
  return res;
}

}  // namespace vtl::tools
