// Calling yt-dlp: the common arguments, the proxy's private channel, the
// environment, the process with its two output pipes, and the probe.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/model/srcerror.hpp"
#include "internal/net/catrust.hpp"
#include "internal/net/net.hpp"
#include "internal/tools/tools.hpp"
#include "internal/ytdlp/ytdlp.hpp"

namespace vtl::ytdlp {

using base::Error;
using base::Result;
namespace code = model::code;
using model::ProbeRequest;
using model::ProbeResult;
using model::ProxyCfg;
using model::Settings;
using model::makeSrcErr;
using net::caTrust;
using net::caTrustFrom;
using net::defaultCAPath;
using net::normalizeProxyAddress;
using net::parseURL;
using net::stripUserInfo;
using hls::probeEnv;

namespace {

constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxProbeAnswer = 64 << 20;

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Takes unsigned bytes because isalnum is undefined for negative values and hex[c >> 4] would
// index below the table for bytes from 0x80 up. "a@b" becomes "a%40b", so a login cannot be cut
// short by its own "@", ":" or "/".
std::string pctEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One word for yt-dlp's configuration reader (shell-like quoting).
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside single quotes nothing can be escaped, so the quote is closed, a double-quoted ' is
    // added and a new quote opens: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  return out + "'";
}

// Sets NAME=value in an environment list, replacing every earlier entry.
void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" is part of the match, so setting SSL_CERT_FILE leaves a longer name with the same
  // beginning alone.
  std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  env.push_back(name + "=" + value);
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number that was
// reused meanwhile. runYtdlp's read loop also takes -1 as "this pipe has ended".
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------- tail buffer

void tailBuffer::write(const char* p, std::size_t n) {
  std::lock_guard lk(mu_);
  b_.append(p, n);
  // At 8192 bytes nothing is cut; at 8193 the first 4097 go and 4096 stay. Cutting well below the
  // limit saves moving the buffer on every small write.
  if (b_.size() > 8192) b_.erase(0, b_.size() - 4096);
}

std::string tailBuffer::str() const {
  std::lock_guard lk(mu_);
  return b_;
}

// ---------------------------------------------------------------- arguments

ytCall ytCallFor(const Settings& s, const std::string& denoPath) {
  ytCall c;
  // --ignore-config shuts out the user's own configuration files, but not one named by
  // --config-locations, which the proxy login below relies on. With --playlist-items 1 a list is
  // read only as far as its first entry.
  c.args = {"--ignore-config", "--no-playlist", "--playlist-items", "1", "--no-warnings", "--no-color"};
  const ProxyCfg& p = s.Proxy;
  if (p.Mode == "none") {
    c.args.insert(c.args.end(), {"--proxy", ""});
  } else if (p.Mode == "manual") {
    std::string addr = plat::trimSpace(p.URL);
    if (!addr.empty() && addr.find("://") == std::string::npos) addr = "http://" + addr;
    auto u = parseURL(addr);
    if (!addr.empty() && !(normalizeProxyAddress(addr) && u && !u->Host.empty())) {
      c.refused = makeSrcErr({.Code = code::Network, .Msg = "connection problem: invalid proxy address"});
    } else if (!addr.empty()) {
      // User and password are taken as a pair: once the settings name a user, their password is
      // used even when empty, and one inside the URL is not mixed in.
      std::string user = !p.User.empty() ? p.User : u->User;
      std::string pass = !p.User.empty() ? p.Pass : u->Pass;
      std::string bare = stripUserInfo(addr);
      if (user.empty()) {
        c.args.insert(c.args.end(), {"--proxy", bare});
      } else {
        // The login goes through standard input, never the argument list.
        auto at = bare.find("://");
        std::string withLogin =
            bare.substr(0, at + 3) + pctEncode(user) + (pass.empty() ? "" : ":" + pctEncode(pass)) + "@" + bare.substr(at + 3);
        c.config = "--proxy " + shellQuote(withLogin) + "\n";
        c.args.insert(c.args.end(), {"--config-locations", "-"});
      }
    }
  }
  c.env = plat::currentEnviron();
  if (!denoPath.empty()) {
    // deno's folder first on yt-dlp's PATH. The old entry is replaced: with
    // two, readers take the first.
    std::string dir = plat::parentDir(denoPath);
    std::string old;
    for (auto it = c.env.begin(); it != c.env.end();) {
      if (it->rfind("PATH=", 0) == 0) {
        if (old.empty()) old = it->substr(5);
        it = c.env.erase(it);
      } else {
        ++it;
      }
    }
    // With no old value the ":" is left out, since an empty PATH element means the current folder.
    // deno in /opt/deno and an old PATH of /usr/bin give "/opt/deno:/usr/bin".
    c.env.push_back("PATH=" + (old.empty() ? dir : dir + ":" + old));
  }
  // The same roots as the program's own connections. yt-dlp reads its own
  // certifi list unless told not to; OpenSSL's defaults then follow
  // SSL_CERT_FILE and SSL_CERT_DIR. The private CA takes the file's place,
  // so the system roots come from the folder.
  caTrust t = caTrustFrom(nullptr, s.CAFile);
  if (!t.File.empty() || !t.Dir.empty() || !t.Extra.empty()) {
    c.args.insert(c.args.end(), {"--compat-options", "no-certifi"});
    std::string file = !t.Extra.empty() ? t.Extra : t.File;
    // The default folder is filled in only when a private CA took the file's place. With just
    // t.File set, dir stays empty and an inherited SSL_CERT_DIR is passed on unchanged.
    std::string dir = !t.Dir.empty() ? t.Dir : !t.Extra.empty() ? defaultCAPath() : std::string();
    if (!file.empty()) setEnv(c.env, "SSL_CERT_FILE", file);
    if (!dir.empty()) setEnv(c.env, "SSL_CERT_DIR", dir);
  }
  return c;
}


// ---------------------------------------------------------------- running

ytResult runYtdlp(const base::Ctx& ctx, const std::string& path, const ytCall& call,
                  const std::vector<std::string>& extra, const std::function<void(std::string_view)>& onLine,
                  const std::function<void()>& onStart, const ytStall& stall) {
  ytResult res;
  if (ctx->done()) {
    res.err = ctx->err();
    return res;
  }
  if (call.refused) {
    res.err = call.refused;
    return res;
  }
  // For failures before the child runs: started stays false, which tells probeVideo to return this
  // error as it is instead of reading yt-dlp's error output.
  auto startErr = [&](const Error& e) {
    res.err = makeSrcErr(
        {.Code = code::Tool, .Msg = "cannot start yt-dlp: " + e.message(), .Fatal = true, .Cause = e});
    return res;
  };
  auto out = plat::makePipe();
  if (!out) return startErr(out.error());
  auto err = plat::makePipe();
  if (!err) {
    ::close(out->first);
    ::close(out->second);
    return startErr(err.error());
  }
  int outRd = out->first, outWr = out->second, errRd = err->first, errWr = err->second;
  // Standard input: the private configuration, through a socket so that a
  // child that exits early cannot raise SIGPIPE here.
  int inOurs = -1, inChild = -1;
  if (!call.config.empty()) {
    int sv[2];
    // SOCK_CLOEXEC keeps our end from being inherited across exec. A child holding a copy of it
    // would never see the end of its own standard input.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      int e = errno;
      for (int fd : {outRd, outWr, errRd, errWr}) ::close(fd);
      return startErr(Error::fromErrno("socketpair", e));
    }
    inOurs = sv[0];
    inChild = sv[1];
  }

  std::vector<std::string> args = call.args;
  // The common options must come first: extra may end with "--" and an address, as in probeVideo,
  // and nothing after "--" is read as an option.
  args.insert(args.end(), extra.begin(), extra.end());
  plat::SpawnOptions opts;
  opts.OwnGroup = true;
  opts.Stdout = outWr;
  opts.Stderr = errWr;
  opts.Stdin = inChild;
  opts.Env = call.env;
  auto p = plat::startProcess(path, args, opts);
  // Our copies of the child's ends must be closed, on success and on failure. While this process
  // held a write end, the read loop would never see the end of that pipe.
  closeFd(outWr);
  closeFd(errWr);
  closeFd(inChild);
  if (!p) {
    closeFd(outRd);
    closeFd(errRd);
    closeFd(inOurs);
    return startErr(p.error());
  }
  res.started = true;
  if (onStart) onStart();
  if (inOurs >= 0) {
    std::string_view rest = call.config;
    while (!rest.empty()) {
      // send may take only part of the text, hence the loop. If the child has already gone,
      // MSG_NOSIGNAL turns the signal into an error that merely ends the loop; the cause then
      // shows in the exit status and error output.
      ssize_t n = ::send(inOurs, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing marks the end of the configuration; yt-dlp reads it up to there before it goes on.
    closeFd(inOurs);
  }

  tailBuffer tail;
  plat::Process proc = *p;
  {
    // The watcher: cancelling kills the whole group, which closes the pipes.
    auto hook = ctx->onCancel([proc] { plat::KillTree(proc); });
    std::string pending;
    bool dropping = false;
    char buf[64 << 10];
    bool killed = false;
    using clock = std::chrono::steady_clock;
    auto heard = clock::now();
    // Runs until both pipes have ended, also after a kill, so output already in the pipes is still
    // collected. Both are served by one poll, because a child blocked on a full error pipe would
    // stop writing its answer too.
    while (outRd >= 0 || errRd >= 0) {
      if (ctx->done() && !killed) {
        plat::KillTree(proc);  // also when only the deadline passed
        killed = true;
      }
      auto left = ctx->remaining();
      if (stall.after.count() > 0 && !killed) {
        auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - heard);
        if (quiet >= stall.after) {
          if (!stall.applies || stall.applies()) {
            plat::KillTree(proc);
            killed = true;
            // Remembered because the kill would otherwise show up below only as a failed exit. The
            // loop then goes on to drain the pipes.
            res.stalled = true;
            continue;
          }
          heard = clock::now();  // not counted while it does not apply
        }
        left = std::min(left, stall.after - quiet);
      }
      // After a kill only the end of the pipes matters, so the wait has no limit. max() stands for
      // "no deadline" and is tested before the 1 is added, which would overflow it. The extra
      // millisecond makes up for rounding down: 1500 left waits 1501, so poll does not wake just
      // short of the deadline.
      int timeout = killed || left == std::chrono::milliseconds::max()
                        ? -1
                        : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      // poll skips an entry whose descriptor is -1 and leaves its revents 0, so a pipe that has
      // ended needs no special case.
      struct pollfd fds[2] = {{outRd, POLLIN, 0}, {errRd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) continue;
      heard = clock::now();
      // Tests for any event, not just POLLIN: a hangup may arrive alone, and the read that then
      // returns 0 is what closes the pipe.
      if (fds[1].revents) {
        ssize_t got = ::read(errRd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) closeFd(errRd);
        else tail.write(buf, static_cast<std::size_t>(got));
      }
      if (fds[0].revents) {
        ssize_t got = ::read(outRd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          closeFd(outRd);
          continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
          char c = buf[i];
          if (c != '\n') {
            // A line of exactly 1048576 bytes still fits. One byte more marks it as dropping, and
            // the whole line is discarded at its newline rather than passed on cut short.
            if (pending.size() < kMaxLine) pending.push_back(c);
            else dropping = true;
            continue;
          }
          if (!dropping && onLine) onLine(pending);
          pending.clear();
          dropping = false;
        }
      }
    }
    // The last line may lack a newline; it is handed over here under the same size rule.
    if (!pending.empty() && !dropping && onLine) onLine(pending);
    closeFd(outRd);
    closeFd(errRd);
    auto code = proc.wait();
    res.errOut = tail.str();
    // The order matters: a cancelled or stalled run was killed, so its exit status says nothing
    // useful and the reason for the kill must win.
    if (ctx->done()) res.err = ctx->err();
    else if (res.stalled) res.err = Error::make("yt-dlp was stopped after printing nothing");
    else if (!code) res.err = code.error();
    else if (*code != 0) res.err = Error::make("yt-dlp exited with status " + std::to_string(*code));
  }
  return res;
}

// ---------------------------------------------------------------- probe

Result<ProbeResult> probeVideo(const probeEnv& env, const base::Ctx& ctx, const ProbeRequest& req) {
  std::string ytdlp = env.toolPath("yt-dlp");
  const ytCall call = ytCallFor(env.settings ? *env.settings : Settings{}, env.toolPath("deno"));
  if (ytdlp.empty())
    return makeSrcErr(
        {.Code = code::Tool, .Msg = "yt-dlp is not installed yet (Options, Video)", .Fatal = true});
  std::string answer;
  bool tooBig = false;
  // "--" keeps an address that begins with "-" from being read as an option.
  auto r = runYtdlp(ctx, ytdlp, call, {"-J", "--skip-download", "--", req.URL}, [&](std::string_view line) {
    // The 1 counts the newline added below. Reaching the limit does not stop yt-dlp; its output is
    // still read, and the answer is rejected after the run.
    if (answer.size() + line.size() + 1 > kMaxProbeAnswer) {
      tooBig = true;
      return;
    }
    answer.append(line);
    answer.push_back('\n');
  });
  if (!r.started) return r.err;
  // Comes before the reading of the error output, so a cancelled probe is not reported as a fault
  // of the site.
  if (ctx->done()) return Error::make("canceled");
  if (r.err) return ytError(r.errOut, r.err);

  auto info = tooBig ? Result<ytInfo>(Error::make("the answer is too large")) : parseYTInfo(cleanJSON(answer));
  if (!info) {
    if (env.log) env.log("yt-dlp answer not understood: " + info.error().message());
    return makeSrcErr({.Code = code::Tool, .Msg = "yt-dlp gave an answer VTL cannot read", .Fatal = true});
  }
  ytInfo top = std::move(*info);
  int listSize = 0;
  // Points into top, also when it is moved to a list entry below, so top must outlive every use of
  // v.
  const ytInfo* v = &top;
  if (top.Type == "playlist" || (top.Formats.empty() && !top.Entries.empty())) {
    v = nullptr;
    // Takes the first entry that has formats, an extension or a title, passing over blank ones.
    for (const auto& e : top.Entries)
      if (!e.Formats.empty() || !e.Ext.empty() || !e.Title.empty()) {
        v = &e;
        break;
      }
    if (!v)
      return makeSrcErr({.Code = code::URL,
                         .Msg = "no downloadable video was found at this address (the list is empty)",
                         .Fatal = true});
    // The entries hold only what was asked for, so the larger number wins: Count 30 with one entry
    // gives 30.
    listSize = std::max(top.Count, static_cast<int>(top.Entries.size()));
  }
  if (v->IsLive)
    return makeSrcErr({.Code = code::Live,
                       .Msg = "this is a live stream; recording live streams is not supported yet",
                       .Fatal = true});
  auto choices = ytChoices(*v, !env.toolPath("ffmpeg").empty());
  // An empty choice list is taken as DRM only when ffmpeg would not help; otherwise the result
  // goes out with NeedFFmpeg set.
  if (choices.formats.empty() && !choices.needFfmpeg)
    return makeSrcErr(
        {.Code = code::DRM, .Msg = "every format of this video is protected (DRM)", .Fatal = true});

  ProbeResult out;
  out.Kind = "ytdlp";
  out.Title = v->Title;
  out.Duration = v->Duration;
  out.Thumbnail = v->Thumbnail;
  out.Formats = std::move(choices.formats);
  out.NeedFFmpeg = choices.needFfmpeg;
  out.BestHeight = choices.bestHeight;
  std::string host;
  if (auto u = parseURL(req.URL)) host = u->Host;
  out.FileName = videoBaseName(plat::trimSpace(v->Title), host);
  // A list of one is presented as a single video, with ListCount left at its default.
  if (listSize > 1) out.ListCount = listSize;
  return out;
}

}  // namespace vtl::ytdlp
