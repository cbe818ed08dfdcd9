/*
 * Appends timestamped lines to one log file through handles that share a descriptor and its mutex.
 * openLog moves an oversized file aside and opens the log; log formats a message before it takes
 * the lock, and logf builds its text and passes it on to log. After a failed open the handle has
 * no state, and after close the descriptor is -1; both cases drop lines silently, so callers need
 * no check.
 */
#include "cmd/vtl/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vtl::app {

struct Logger::State {
  std::mutex mu;
  int fd = -1;  // guarded by mu
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  // The stamp ends in a space, so line has a last character to look at even when msg is empty.
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::log(std::string_view msg) const {
  if (!state_) return;
  std::string line = formatLogLine(std::chrono::system_clock::now(), msg);
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) return;
  // One write per line keeps lines whole even for other writers of the file;
  // the loop only matters for a short write (disk full, signal).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(state_->fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void Logger::logf(const char* fmt, ...) const {
  if (!state_) return;
  va_list ap;
  va_start(ap, fmt);
  // The measuring call uses up ap, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n > 0) {
    // One byte more for the terminator vsnprintf writes, cut off again below: n = 5 gives 6 bytes,
    // then 5.
    msg.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(msg.data(), msg.size(), fmt, ap2);
    msg.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  log(msg);
}

std::function<void(const std::string&)> Logger::sink() const {
  Logger self = *this;
  return [self](const std::string& msg) { self.log(msg); };
}

void Logger::close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->fd >= 0) ::close(state_->fd);
  // With -1 a second close, or the State destructor, does not close a descriptor number that may
  // since belong to another file.
  state_->fd = -1;
}

bool Logger::isOpen() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->fd >= 0;
}

Logger openLog(const std::string& dataDir) {
  const std::string path = dataDir + "/vtl.log";
  const std::string older = path + ".1";
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateSize) {
    ::unlink(older.c_str());
    ::rename(path.c_str(), older.c_str());
  }
  Logger logger;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return logger;
  logger.state_ = std::make_shared<Logger::State>();
  logger.state_->fd = fd;
  return logger;
}

}  // namespace vtl::app
