#include "internal/plat/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "internal/plat/plat.hpp"

namespace vtl::plat {

namespace fs = std::filesystem;

namespace {

Error sysErr(const std::string& op, const std::string& path, int e) { return Error::fromErrno(op + " " + path, e); }

void pause(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(25 + 10 * attempt)); }

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (Error e = writeFully(fd, bytes.data(), bytes.size())) return sysErr("write", path, e.sysErrno());
  return {};
}

}  // namespace

bool isNotExist(const Error& err) { return err && err.sysErrno() == ENOENT; }

Error writeFully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Error makeDirs(const std::string& dir, unsigned perm) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path p(dir);
  if (fs::is_directory(p, ec)) return {};
  // Create each missing level with the requested permission (not the
  // library's 0777 & umask).
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), perm) != 0 && errno != EEXIST) return sysErr("mkdir", cur.string(), errno);
    if (!fs::is_directory(cur, ec)) return sysErr("mkdir", cur.string(), ENOTDIR);
  }
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned perm) {
  fs::path target(path);
  if (target.has_parent_path())
    if (auto e = makeDirs(target.parent_path().string(), 0755)) return e;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return sysErr("open", tmp, errno);
  ::fchmod(fd, perm);  // an old ".tmp" may have other bits
  Error err = writeAll(fd, bytes, tmp);
  if (!err && ::fsync(fd) != 0) err = sysErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = sysErr("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::string bak = path + ".bak";
    ::unlink(bak.c_str());
    (void)renameRetry(path, bak);
  }
  return renameRetry(tmp, path);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysErr("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readFileWithBackup(const std::string& path) {
  auto first = readFile(path);
  if (first && !first->empty()) return first;
  auto bak = readFile(path + ".bak");
  if (bak && !bak->empty()) return bak;
  return first;
}

Error renameRetry(const std::string& from, const std::string& to) {
  Error last;
  for (int attempt = 0; attempt < 40; attempt++) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = sysErr("rename", from, errno);
    if (errno == ENOENT) return last;
    if (attempt < 39) pause(attempt);
  }
  return last;
}

namespace {

// Renames without replacing, up to `attempts` times; ENOENT, EXDEV (another
// volume: copying is the only way) and EEXIST are returned at once.
Error renameNoReplaceTries(const std::string& from, const std::string& to, int attempts,
                           const std::function<void(int)>& wait) {
  Error last;
  for (int attempt = 0; attempt < attempts; attempt++) {
    int e = plat::renameNoReplace(from, to);
    if (e == 0) return {};
    last = sysErr("rename", from, e);
    if (e == ENOENT || e == EXDEV || e == EEXIST) return last;
    if (attempt < attempts - 1) wait(attempt);
  }
  return last;
}

}  // namespace

Error renameRetryShort(const std::string& from, const std::string& to) {
  return renameNoReplaceTries(from, to, 4, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
}

Error renameNoReplaceRetry(const std::string& from, const std::string& to) {
  return renameNoReplaceTries(from, to, 40, pause);
}

std::string moveTempFor(const std::string& to) {
  fs::path p(to);
  return (p.parent_path() / ("." + p.filename().string() + ".vtlmove")).string();
}

Error removeRetry(const std::string& path) {
  Error last;
  for (int attempt = 0; attempt < 20; attempt++) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    last = sysErr("remove", path, errno);
    if (attempt < 19) pause(attempt);
  }
  return last;
}

Error moveFile(const std::string& from, const std::string& to) {
  if (from == to) return {};
  fs::path dst(to);
  if (dst.has_parent_path())
    if (auto e = makeDirs(dst.parent_path().string(), 0755)) return e;
  Error renamed = renameRetryShort(from, to);
  if (!renamed) return {};
  if (renamed.sysErrno() != EXDEV) return renamed;

  // Another volume: copy to a temporary name beside the target, flush it and
  // give it the name, so a crash never leaves a cut-off file under the final
  // name; the source goes only once the copy is whole and in place.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open", from, errno);
  std::string tmp = moveTempFor(to);
  ::unlink(tmp.c_str());  // left by an earlier copy that did not finish
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysErr("create", tmp, e);
  }
  Error err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysErr("read", from, errno);
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), tmp))) break;
  }
  if (!err && ::fsync(out) != 0) err = sysErr("sync", tmp, errno);
  if (::close(out) != 0 && !err) err = sysErr("close", tmp, errno);
  ::close(in);
  if (!err) err = renameNoReplaceRetry(tmp, to);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return removeRetry(from);
}

bool samePath(const std::string& a, const std::string& b) {
  auto clean = [](const std::string& p) {
    if (p.empty()) return p;
    std::string out = fs::path(p).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  std::string x = clean(a), y = clean(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
  return true;
}

}  // namespace vtl::plat
