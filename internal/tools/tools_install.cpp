// Installing the helper tools: release sources, fetching, checking,
// unpacking and placing.
#include "internal/tools/tools_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "internal/engine/retry.hpp"
#include "internal/model/checksum.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/files.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::tools {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using plat::makeDirs;
using plat::removeRetry;
using plat::renameRetry;
using plat::writeFully;
using model::errEndedEarly;
using model::errNoData;
using model::hashFile;
using model::quoteText;
using net::httpRequest;
using net::httpResponse;
using net::netState;

namespace {

// Downloads helper programs, checks them against a SHA-256 list, places them in a tools folder and
// keeps the state an interface shows. toolBox::install marks the tool as installing and starts a
// background job; there installTool looks up the expected digest, fetches with resume and retries,
// compares, unpacks an archive and renames the result into place. toolBox::list answers without
// waiting for version reads, which run as jobs and show up in a later call. Jobs and callers share
// the per-tool state under mu, while jobsMu_ keeps new jobs from starting once close has begun.
constexpr const char* kUserAgent = "Vantrel/" VTL_VERSION;
// Limit for one unpacked member, 1 GiB, which unzipOne holds against both the announced size and
// the bytes really unpacked.
constexpr std::int64_t kMaxMember = 1LL << 30;
constexpr auto kIdleLimit = 90s;
constexpr auto kStaleDownload = 6h;
constexpr std::size_t kPiece = 128 << 10;

// The code-hosting service that publishes the releases.
constexpr const char* kReleaseHost = "https://github.com";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Backslashes count as separators too, so "bin\ffmpeg.exe" gives "ffmpeg.exe". A path that ends in
// a separator gives "".
std::string lastElement(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isHex64(std::string_view w) {
  return w.size() == 64 && std::all_of(w.begin(), w.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A missing file, or anything but a regular one, counts as 0 bytes, which makes fetchFile ask for
// the whole download.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied before zip_error_fini, which may free the text the pointer refers to.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- sources

int toolApproxMB(std::string_view name) {
  if (name == "yt-dlp") return 35;
  if (name == "ffmpeg") return 190;
  if (name == "deno") return 50;
  return 0;
}

// Gives nullopt where there is no source for the platform; list then reports CanInstall false and
// install refuses. mb is more than display text, as toolDownloadBound turns it into the download
// limit.
std::optional<toolSpec> officialToolSpec(std::string_view name, std::string_view os, std::string_view arch) {
  toolSpec s;
  if (name == "yt-dlp") {
    s.base = std::string(kReleaseHost) + "/yt-dlp/yt-dlp/releases/latest/download/";
    s.sums = "SHA2-256SUMS";
    if (os == "windows") {
      s.asset = arch == "386" ? "yt-dlp_x86.exe" : "yt-dlp.exe";
      s.mb = 24;
    } else if (os == "linux" && arch == "amd64") {
      s.asset = "yt-dlp_linux";
      s.mb = 35;
    } else if (os == "linux" && arch == "arm64") {
      s.asset = "yt-dlp_linux_aarch64";
      s.mb = 35;
    } else if (os == "darwin") {
      s.asset = "yt-dlp_macos";
      s.mb = 35;
    } else {
      return std::nullopt;
    }
    return s;
  }
  if (name == "ffmpeg") {
    if (os != "windows" || (arch != "amd64" && arch != "arm64")) return std::nullopt;
    s.base = std::string(kReleaseHost) + "/yt-dlp/FFmpeg-Builds/releases/latest/download/";
    s.sums = "checksums.sha256";
    s.asset = arch == "amd64" ? "ffmpeg-master-latest-win64-gpl.zip" : "ffmpeg-master-latest-winarm64-gpl.zip";
    // A non-empty zipFile makes installTool treat the asset as an archive and unpack this one
    // member. yt-dlp leaves it empty and is placed as downloaded.
    s.zipFile = "ffmpeg.exe";
    s.mb = 190;
    return s;
  }
  if (name == "deno") {
    if (arch != "amd64" && arch != "arm64") return std::nullopt;
    std::string cpu = arch == "amd64" ? "x86_64" : "aarch64";
    if (os == "darwin") {
      s.asset = "deno-" + cpu + "-apple-darwin.zip";
      s.zipFile = "deno";
    } else if (os == "windows") {
      s.asset = "deno-" + cpu + "-pc-windows-msvc.zip";
      s.zipFile = "deno.exe";
    } else if (os == "linux") {
      s.asset = "deno-" + cpu + "-unknown-linux-gnu.zip";
      s.zipFile = "deno";
    } else {
      return std::nullopt;
    }
    s.base = std::string(kReleaseHost) + "/denoland/deno/releases/latest/download/";
    // The list is named after the asset, so asset must be set before this line.
    s.sums = s.asset + ".sha256sum";
    s.mb = 50;
    return s;
  }
  return std::nullopt;
}

std::optional<toolSpec> toolSpecFor(std::string_view name, std::string_view os, std::string_view arch,
                                    std::string_view mirror) {
  auto s = officialToolSpec(name, os, arch);
  // A mirror replaces the base only, so the asset and list names stay the same: mirror M serves
  // deno's files under M/deno/. A platform without an official source gets none from a mirror
  // either.
  if (s && !mirror.empty()) s->base = std::string(mirror) + "/" + std::string(name) + "/";
  return s;
}

std::string toolMirrorFrom(const plat::EnvFn& env) {
  // Trailing slashes are dropped next because toolSpecFor adds its own. A value of slashes only
  // ends up empty, which means no mirror.
  std::string m = plat::trimSpace(env("VTL_TOOLS_MIRROR"));
  while (!m.empty() && m.back() == '/') m.pop_back();
  return m;
}

std::pair<std::string, std::string> toolPlatformFrom(const plat::EnvFn& env) {
  std::pair<std::string, std::string> own{plat::hostOS(), plat::hostArch()};
  // The platform override counts only together with a mirror.
  if (toolMirrorFrom(env).empty()) return own;
  std::string p = plat::trimSpace(env("VTL_TOOLS_PLATFORM"));
  auto slash = p.find('/');
  // Both sides of the slash must be filled: "linux/arm64" is taken apart, while "linux/" and
  // "/arm64" fall back to the host's own platform.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= p.size()) return own;
  return {p.substr(0, slash), p.substr(slash + 1)};
}

std::string toolMirror() { return toolMirrorFrom(plat::processEnv); }
std::pair<std::string, std::string> toolPlatform() { return toolPlatformFrom(plat::processEnv); }

// ---------------------------------------------------------------- checks

std::string sumFor(std::string_view list, std::string_view file) {
  std::string text;
  text.reserve(list.size());
  // UTF-16 text puts a zero byte beside each ASCII character; without these bytes the words
  // compare as plain text.
  for (char c : list)
    if (c != '\0') text.push_back(c);
  std::string want = lastElement(file);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    std::string digest;
    bool named = false;
    for (auto w : words(line)) {
      // Digest and name may come in either order, so "digest *yt-dlp.exe" and "SHA256 (yt-dlp.exe)
      // = digest" both work. The name must match as a whole after trimming, so the line of
      // yt-dlp_x86.exe is not taken for yt-dlp.exe.
      if (digest.empty() && isHex64(w)) {
        digest = lower(w);
        continue;
      }
      std::size_t a = 0, b = w.size();
      auto trimmed = [](char c) { return c == '*' || c == '(' || c == ')'; };
      while (a < b && trimmed(w[a])) ++a;
      while (b > a && trimmed(w[b - 1])) --b;
      if (b > a && lastElement(w.substr(a, b - a)) == want) named = true;
    }
    if (!digest.empty() && named) return digest;
    start = end + 1;
  }
  // A list that holds one digest only (a file of its own per release file).
  std::set<std::string> found;
  // The set counts a repeated digest once. Two different digests with no matching name give "",
  // and installTool then refuses to go on.
  for (auto w : words(text))
    if (isHex64(w)) found.insert(lower(w));
  return found.size() == 1 ? *found.begin() : std::string();
}

base::Result<std::string> sha256File(const std::string& path) {
  return hashFile(*base::Context::background(), path, "sha256");
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Error unzipOne(const std::string& archive, const std::string& member, const std::string& out) {
  int zerr = 0;
  // ZIP_CHECKCONS adds consistency checks on the archive's structure and makes opening fail when
  // they do.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) return Error::make("the archive cannot be read: " + zipErrorText(zerr));
  // Releases the archive on each way out. zip_discard writes nothing back, which suits an archive
  // that is only read.
  struct closer {
    zip_t* z;
    ~closer() { zip_discard(z); }
  } close{za};

  std::string want = lower(member);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string name = st.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.back() == '/') continue;
    // Only the last path element is compared, without regard to case, and the first match is used.
    // The bytes go to out, so folder names inside the archive have no say in where the file lands.
    if (lower(lastElement(name)) != want) continue;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxMember))
      return Error::make("unexpected size inside the archive");
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return Error::make("the archive cannot be read: " + std::string(zip_strerror(za)));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      // Saved first, because zip_fclose may overwrite errno.
      int e = errno;
      zip_fclose(zf);
      return Error::fromErrno("cannot create " + out, e);
    }
    std::vector<char> buf(kPiece);
    std::int64_t total = 0;
    Error err;
    for (;;) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        err = Error::make("the archive is damaged: " + std::string(zip_file_strerror(zf)));
        break;
      }
      if (got == 0) break;
      total += got;
      // Counted on the real bytes as well, since the size in the archive may be absent or too
      // small.
      if (total > kMaxMember) {
        err = Error::make("unexpected size inside the archive");
        break;
      }
      if ((err = writeFully(fd, buf.data(), static_cast<std::size_t>(got)))) break;
    }
    zip_fclose(zf);
    if (!err && (st.valid & ZIP_STAT_SIZE) && static_cast<zip_uint64_t>(total) != st.size)
      err = Error::make("the archive is damaged: the member is shorter than announced");
    // The mode given to open is reduced by the umask and ignored when out already exists, so it is
    // set outright here.
    if (!err && ::fchmod(fd, 0755) != 0) err = Error::fromErrno("chmod", errno);
    if (!err && ::fsync(fd) != 0) err = Error::fromErrno("flush", errno);
    // The file is closed in each case, but a close error is reported only when nothing failed
    // before, so the first cause survives.
    if (::close(fd) != 0 && !err) err = Error::fromErrno("close", errno);
    // After an error a partly written out stays on disk; installTool removes it.
    return err;
  }
  return Error::make(member + " is not in the archive");
}

// ---------------------------------------------------------------- fetching

Result<std::string> fetchSmall(netState& net, const base::Ctx& ctx, const std::string& url, std::size_t limit) {
  auto limited = base::Context::withTimeout(ctx, 60s);
  auto client = net.newClient();
  auto r = client->get(limited, {.URL = url, .Headers = {{"User-Agent", kUserAgent}}});
  if (!r) return r.error();
  if (r->Status != 200) {
    r->Body->close();
    // The query and fragment are cut off, so the message names just the file.
    return Error::make(lastElement(url.substr(0, url.find_first_of("?#"))) + ": HTTP " + std::to_string(r->Status));
  }
  std::string body;
  char buf[16 << 10];
  for (;;) {
    auto n = r->Body->read(buf, sizeof buf);
    if (!n) {
      r->Body->close();
      return n.error();
    }
    if (*n == 0) break;
    // Keeps at most limit bytes: with a limit of 100 and 90 held, a read of 50 adds 10. The inner
    // min keeps the unsigned subtraction from wrapping.
    body.append(buf, std::min(*n, limit - std::min(limit, body.size())));
    if (body.size() >= limit) break;
  }
  r->Body->close();
  return body;
}

const Error ErrTooLarge = Error::sentinel("the download is far larger than this program is; it was stopped and deleted");

// Four times the approximate size, so 35 gives 140 MiB. An mb of 0 is raised to 1, for a bound of
// 4 MiB, and the 64-bit factor in front keeps the product from overflowing int.
std::int64_t toolDownloadBound(int mb) { return std::int64_t{4} * std::max(mb, 1) * 1024 * 1024; }

namespace {

// Deletes the partial file so that a later install does not resume it. The wrapped ErrTooLarge is
// what fetchFile looks for to stop retrying.
Error tooLarge(const std::string& path, std::int64_t bound) {
  (void)removeRetry(path);
  return Error::wrap("more than " + std::to_string(bound / (1024 * 1024)) + " MiB", ErrTooLarge);
}

}  // namespace

// Makes one attempt, continuing after the present bytes already in path. A lost connection or a
// stall leaves the file for the next attempt to resume; a size over the limit or a refused range
// deletes it.
Error fetchOnce(netState& net, const base::Ctx& ctx, const std::string& url, const std::string& path,
                std::int64_t present, const progressFn& progress, std::int64_t maxBytes) {
  // A context of its own lets the idle watch end this request without cancelling the caller's ctx.
  auto attempt = base::Context::withCancel(ctx);
  // The idle watch: no piece for kIdleLimit cancels the attempt.
  std::atomic<std::int64_t> last{base::steadyNs()};
  std::atomic<bool> idle{false};
  std::thread dog([&] {
    while (attempt->sleepFor(1s))
      if (base::steadyNs() - last.load() > std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit).count()) {
        // Set before the cancel, so that when the request fails because of it, the code below can
        // already tell a stall from other errors.
        idle = true;
        attempt->cancel();
        return;
      }
  });
  // Runs on each return: the cancel wakes the watch from its sleep, then it is joined. Destroying
  // a std::thread that was not joined would end the program, and the watch uses local variables
  // that must outlive it.
  struct joiner {
    base::Ctx c;
    std::thread& t;
    ~joiner() {
      c->cancel();
      t.join();
    }
  } join{attempt, dog};

  httpRequest req{.URL = url, .Headers = {{"User-Agent", kUserAgent}}};
  // With 1000 bytes present this asks for "bytes=1000-", everything after the part already held.
  if (present > 0) req.Headers.emplace_back("Range", "bytes=" + std::to_string(present) + "-");
  auto client = net.newClient();
  auto r = client->get(attempt, req);
  if (!r) return idle ? errNoData(static_cast<int>(kIdleLimit.count())) : r.error();
  struct bodyCloser {
    httpResponse& r;
    ~bodyCloser() { r.Body->close(); }
  } closeBody{*r};

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  std::int64_t count = 0;
  // 206 brings only the rest, which is appended. 200 brings the whole file even when a range was
  // asked for, so old bytes are truncated. 416 means no data lies at the requested offset; the
  // file goes and the next attempt starts from zero.
  if (r->Status == 206 && present > 0) {
    flags |= O_APPEND;
    count = present;
  } else if (r->Status == 200) {
    flags |= O_TRUNC;
  } else if (r->Status == 416 && present > 0) {
    (void)removeRetry(path);
    return Error::make("the partial file did not match; starting over");
  } else {
    return Error::make(lastElement(url.substr(0, url.find_first_of("?#"))) + ": HTTP " + std::to_string(r->Status));
  }
  // The length of a 206 answer covers just the remainder: 1000 bytes present and 500 announced
  // give 1500. -1 stands for a size the server did not tell.
  std::int64_t total = r->ContentLength >= 0 ? count + r->ContentLength : -1;
  // Checked before opening the file, so an announced size over the limit is refused without
  // reading the body.
  if (total > maxBytes) return tooLarge(path, maxBytes);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Error::fromErrno("cannot create " + path, errno);
  struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
  } closeFd{fd};

  std::vector<char> buf(kPiece);
  for (;;) {
    auto n = r->Body->read(buf.data(), buf.size());
    if (!n) return idle ? errNoData(static_cast<int>(kIdleLimit.count())) : n.error();
    if (*n == 0) break;
    last = base::steadyNs();
    // Never past what was announced, nor past the bound when nothing was.
    std::int64_t cap = total >= 0 ? total : maxBytes;
    if (count + static_cast<std::int64_t>(*n) > cap) {
      if (total < 0) return tooLarge(path, maxBytes);
      (void)removeRetry(path);
      return Error::make("the server sent more than the " + std::to_string(total) + " bytes it announced");
    }
    if (Error e = writeFully(fd, buf.data(), *n)) return e;
    count += static_cast<std::int64_t>(*n);
    if (total > 0 && progress) progress(static_cast<double>(count) / static_cast<double>(total));
  }
  // The bytes received stay in the file, and the next attempt asks only for what is missing.
  if (total >= 0 && count < total) return errEndedEarly();
  if (::fsync(fd) != 0) return Error::fromErrno("flush " + path, errno);
  return {};
}

Error fetchFile(netState& net, const base::Ctx& ctx, const std::string& url, const std::string& path,
                const progressFn& progress, std::int64_t maxBytes) {
  Error last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1 && !ctx->sleepFor(engine::retry::connDelay(1s, attempt - 1))) return ctx->err();
    // The size is measured anew for each attempt, so it resumes where the last one stopped, or
    // starts at 0 when fetchOnce deleted the file.
    last = fetchOnce(net, ctx, url, path, fileSize(path), progress, maxBytes);
    if (!last) return {};
    // A cancelled transfer may fail with some network error; the caller gets ctx's error instead,
    // and no further attempt is made.
    if (ctx->done()) return ctx->err();
    // Another attempt would fetch the same far too large file.
    if (last.is(ErrTooLarge)) return last;
  }
  return last;
}

void toolBox::progress(std::string_view name, double fraction) {
  // Called from the install job while list may be reading the same entry.
  std::lock_guard lk(mu);
  st[std::string(name)].progress = fraction;
}

// The list comes first, so an asset without a known digest is never downloaded. A tool already at
// target stays in place until the final rename, which happens only after the digest has matched.
Error installTool(toolBox& box, netState& net, const base::Ctx& ctx, std::string_view name,
                  const std::string& toolsDir, const toolSpec& spec) {
  if (Error e = makeDirs(toolsDir, 0755)) return e;
  auto list = fetchSmall(net, ctx, spec.base + spec.sums, 1 << 20);
  if (!list) return Error::wrap("cannot get the checksum list", list.error());
  std::string want = sumFor(*list, spec.asset);
  if (want.empty()) return Error::make("the checksum list has no entry for " + spec.asset);

  std::string download = plat::joinPath(toolsDir, spec.asset + ".download");
  struct stat st {};
  if (::stat(download.c_str(), &st) == 0) {
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    // The address names the latest release, which may have changed since an old partial file was
    // begun; resuming it could join pieces of two builds. A younger file is continued.
    if (age > kStaleDownload) (void)removeRetry(download);
  }
  // For an archive the transfer fills the first 0.9 of the progress and leaves the rest to
  // unpacking, so half the bytes show as 0.45.
  bool zipped = !spec.zipFile.empty();
  std::string tool(name);
  Error e = fetchFile(net, ctx, spec.base + spec.asset, download,
                      [&box, tool, zipped](double f) { box.progress(tool, f * (zipped ? 0.9 : 1.0)); },
                      toolDownloadBound(spec.mb));
  if (e) return Error::wrap("download failed", e);

  auto got = sha256File(download);
  if (!got) return got.error();
  // The file is deleted on a mismatch, since a later install would otherwise try to continue it.
  if (*got != want) {
    (void)removeRetry(download);
    return Error::make("the downloaded file is damaged (SHA-256 " + *got + ", expected " + want + ")");
  }
  std::string target = plat::joinPath(toolsDir, tool);
  if (zipped) {
    // Unpacked under another name in the same folder, so target is never seen half written and the
    // rename stays within one folder.
    std::string fresh = target + ".new";
    e = unzipOne(download, spec.zipFile, fresh);
    (void)removeRetry(download);
    if (e) {
      (void)removeRetry(fresh);
      return e;
    }
    box.progress(tool, 0.98);
    if (::chmod(fresh.c_str(), 0755) != 0) e = Error::fromErrno("chmod " + fresh, errno);
    if (!e) e = renameRetry(fresh, target);
    if (e) (void)removeRetry(fresh);
    return e;
  }
  // fetchOnce creates the file with mode 0644, and toolPathFrom accepts only an executable file
  // from the tools folder.
  if (::chmod(download.c_str(), 0755) != 0) return Error::fromErrno("chmod " + download, errno);
  return renameRetry(download, target);
}

// ---------------------------------------------------------------- the box

toolBox::toolBox(toolEnv env) : env_(std::move(env)) {}

std::string toolBox::path(std::string_view name) const {
  // Without a settings callback the pointer is null, which toolPath takes as no setting. s holds
  // the settings while toolPath uses the bare pointer.
  auto s = env_.settings ? env_.settings() : nullptr;
  return toolPath(s.get(), env_.dataDir, name);
}

namespace {

constexpr const char* kToolNames[] = {"yt-dlp", "ffmpeg", "deno"};

bool knownTool(std::string_view name) {
  return std::find(std::begin(kToolNames), std::end(kToolNames), name) != std::end(kToolNames);
}

// path "|" modification time, or "" for no path.
std::string versionKey(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Replacing the program normally changes its modification time and with it the key, which makes
  // list read the version again.
  return path + "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::vector<ToolInfo> toolBox::list() {
  auto [os, arch] = toolPlatform();
  std::string mirror = toolMirror();
  // The shared pointer goes into the version job too, so the state it writes to outlives the
  // caller.
  auto box = shared_from_this();
  std::vector<ToolInfo> out;
  for (const char* name : kToolNames) {
    ToolInfo t;
    t.Name = name;
    t.Path = path(name);
    t.Installed = !t.Path.empty();
    auto spec = toolSpecFor(name, os, arch, mirror);
    t.CanInstall = spec.has_value();
    if (spec) t.ApproxMB = spec->mb;
    std::string key = versionKey(t.Path);
    bool read = false;
    {
      std::lock_guard lk(box->mu);
      toolState& s = box->st[name];
      t.Installing = s.installing;
      t.Progress = s.progress;
      t.Error = s.err;
      // A stored version counts only for this very path and time; otherwise Version stays empty in
      // this answer. verBusy keeps repeated calls from starting a second read, and a tool that was
      // not found has an empty key and starts none.
      if (s.verKey == key) {
        t.Version = s.version;
      } else if (!key.empty() && !s.verBusy) {
        s.verBusy = true;
        read = true;
      }
    }
    if (read) {
      // Started after the lock above is released, because the job takes mu itself.
      Error e = spawn([ctx = env_.ctx, box, name = std::string(name), path = t.Path, key] {
        std::string v = toolVersion(ctx, name, path);
        std::lock_guard lk(box->mu);
        toolState& s = box->st[name];
        // An empty result is stored as well, so a program that fails to tell its version is not
        // run again until its key changes or an install clears it.
        s.version = v;
        s.verKey = key;
        s.verBusy = false;
      });
      if (e) {
        std::lock_guard lk(box->mu);
        box->st[name].verBusy = false;  // asked again at the next look
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Error toolBox::install(std::string_view name) {
  if (!knownTool(name)) return Error::make("unknown tool " + quoteText(name));
  auto [os, arch] = toolPlatform();
  auto spec = toolSpecFor(name, os, arch, toolMirror());
  if (!spec) return Error::make("VTL cannot install this program on this system; install it yourself and VTL will find it");
  auto box = shared_from_this();
  {
    std::lock_guard lk(box->mu);
    toolState& s = box->st[std::string(name)];
    // A request during a running install counts as success and starts nothing, which keeps two
    // jobs of this box off the same download file.
    if (s.installing) return {};
    s.installing = true;
    s.progress = 0;
    s.err.clear();
  }
  std::string dir = plat::joinPath(env_.dataDir, "tools");
  Error started = spawn([env = env_, box, tool = std::string(name), dir, spec = *spec] {
    Error e = installTool(*box, *env.net, env.ctx, tool, dir, spec);
    {
      std::lock_guard lk(box->mu);
      toolState& s = box->st[tool];
      s.installing = false;
      // Forces a new version read at the next list, whether or not the install succeeded.
      s.verKey.clear();
      if (e) s.err = e.message();
      else s.progress = 1;
    }
    if (e && env.log) env.log("install " + tool + ": " + e.message());
  });
  // No job was started, so nothing else would reset installing, and later requests would be turned
  // away as already running.
  if (started) {
    std::lock_guard lk(box->mu);
    toolState& s = box->st[std::string(name)];
    s.installing = false;
    s.err = started.message();
    return started;
  }
  return {};
}

Error toolBox::spawn(std::function<void()> fn) {
  {
    // The closed_ check and the count share one lock with close, so no job can be added once close
    // has set the flag.
    std::lock_guard lk(jobsMu_);
    if (closed_) return Error::make("the program is closing");
    jobs_.add();
  }
  // If no thread starts, the count taken above is given back; otherwise close would wait for work
  // that never runs. The captured self keeps the box alive until done has been called.
  try {
    base::runThread([self = shared_from_this(), fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the work counts as ended
      self->jobs_.done();
    });
  } catch (const std::system_error& e) {
    jobs_.done();
    return Error::make(std::string("no thread for the work: ") + e.what());
  }
  return {};
}

// Refuses new jobs, then waits up to limit for the running ones. It cancels nothing itself: jobs
// are cut short only when the context in env_ is cancelled. The wait happens outside the lock, so
// a late spawn gets its refusal at once.
bool toolBox::close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(jobsMu_);
    closed_ = true;
  }
  return jobs_.waitFor(limit);
}

}  // namespace vtl::tools
