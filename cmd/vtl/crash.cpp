#include "cmd/vtl/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "internal/base/error.hpp"

namespace vtl::app {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;

// Handler state. Only plain values, read from the handlers without locks.
std::atomic<int> gReportFd{-1};
// Thread id of the thread writing a report, 0 while none does.
std::atomic<long> gReporter{0};

// Stacks of the other threads: the reporter signals each thread in turn with
// gDumpSignal; the thread whose id is in gDumpTarget writes its own stack and
// sets gDumpTarget to its negated id when done.
int gDumpSignal = 0;
std::atomic<long> gDumpTarget{0};
constexpr int kMaxOtherThreads = 256;
constexpr int kDumpWaitSteps = 60;  // of 5 ms: how long one thread may take

long threadId() { return ::syscall(SYS_gettid); }

// ---- async-signal-safe output ----

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(const char* s) {
  size_t n = std::strlen(s);
  int fd = gReportFd.load();
  if (fd >= 0) writeAll(fd, s, n);
  writeAll(STDERR_FILENO, s, n);
}

void emitUnsigned(unsigned long long v, unsigned base) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    unsigned d = static_cast<unsigned>(v % base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v > 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  emit(p);
}

void emitFrames() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  int fd = gReportFd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void onDumpSignal(int, siginfo_t*, void*) {
  int savedErrno = errno;
  long self = threadId();
  long want = self;
  // Claiming the turn keeps a late answer from writing over the next thread's.
  if (gDumpTarget.compare_exchange_strong(want, -self)) {
    emit("stack of thread ");
    emitUnsigned(static_cast<unsigned long long>(self), 10);
    emit(":\n");
    emitFrames();
    gDumpTarget.store(0);
  }
  errno = savedErrno;
}

void pauseBriefly() {
  timespec ts{0, 5 * 1000 * 1000};
  ::nanosleep(&ts, nullptr);
}

#ifdef __linux__
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Asks every other thread of the process for its stack, one at a time. A
// thread that does not answer in time (signal blocked, stuck) is named only.
void emitOtherThreads() {
  if (gDumpSignal == 0) return;
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = threadId();
  const pid_t pid = ::getpid();
  int asked = 0;
  alignas(8) char buf[4096];
  for (long n; asked < kMaxOtherThreads && (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
    for (long off = 0; off < n && asked < kMaxOtherThreads;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      long tid = 0;
      for (const char* c = d->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          tid = 0;
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      if (tid <= 0 || tid == self) continue;
      ++asked;
      gDumpTarget.store(tid);
      if (::syscall(SYS_tgkill, pid, tid, gDumpSignal) != 0) {
        gDumpTarget.store(0);
        continue;  // the thread has ended meanwhile
      }
      bool answered = false;
      for (int i = 0; i < kDumpWaitSteps && !answered; ++i) {
        pauseBriefly();
        answered = gDumpTarget.load() == 0;
      }
      long expect = tid;
      if (!answered && !gDumpTarget.compare_exchange_strong(expect, 0)) {
        // It started writing just now; give it the same time again to finish.
        for (int i = 0; i < kDumpWaitSteps && gDumpTarget.load() != 0; ++i) pauseBriefly();
        answered = gDumpTarget.exchange(0) == 0;
      }
      if (!answered) {
        emit("thread ");
        emitUnsigned(static_cast<unsigned long long>(tid), 10);
        emit(" gave no stack\n");
      }
    }
  }
  ::close(dir);
}
#else
void emitOtherThreads() {}
#endif

void emitStacks() {
  emit("stack of the failing thread:\n");
  emitFrames();
  emitOtherThreads();
}

void emitHeader() {
  emit("pid ");
  emitUnsigned(static_cast<unsigned long long>(::getpid()), 10);
  emit(", thread ");
  emitUnsigned(static_cast<unsigned long long>(threadId()), 10);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  emit(", unix time ");
  emitUnsigned(static_cast<unsigned long long>(ts.tv_sec), 10);
  emit("\n");
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "unknown signal";
  }
}

// Claims the report for this thread. False when another thread is already
// reporting (this one then waits for the process to end) or when this thread
// failed again while reporting.
bool claimReport() {
  long self = threadId();
  long expected = 0;
  if (gReporter.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  // Another thread reports and will end the process; don't cut it short.
  for (;;) {
    timespec ts{1, 0};
    ::nanosleep(&ts, nullptr);
  }
}

void dieBySignal(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // Pending until the handler returns (the signal is blocked meanwhile), then
  // the default action ends the process so its exit status names the signal.
  ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (claimReport()) {
    emit("\n*** VTL failed: fatal signal ");
    emit(signalName(sig));
    if (sig != SIGABRT && info && info->si_code > 0) {
      emit(" at address ");
      emitUnsigned(reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
    emit("\n");
    emitHeader();
    emitStacks();
    emit("*** end of report\n");
  }
  dieBySignal(sig);
}

// Not a signal handler: allocation and demangling are fine here.
[[noreturn]] void onTerminate() {
  if (claimReport()) {
    emit("\n*** VTL failed: ");
    if (std::exception_ptr ex = std::current_exception()) {
      emit("uncaught exception");
      if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        emit(" of type ");
        emit(status == 0 && name ? name : type->name());
        std::free(name);
      }
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        emit(": ");
        emit(e.what());
      } catch (...) {
      }
    } else {
      emit("terminate called without an active exception");
    }
    emit("\n");
    emitHeader();
    emitStacks();
    emit("*** end of report\n");
  }
  // The report is written; abort without reporting SIGABRT a second time.
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGABRT, &sa, nullptr);
  std::abort();
}

// Signal stacks of ended threads, kept for the next threads: mapping and
// unmapping one for each short-lived thread (one per API connection) would
// cost more than the thread itself.
class StackCache {
 public:
  static constexpr size_t kKept = 64;
  void* take() {
    std::lock_guard lk(mu_);
    if (count_ == 0) return nullptr;
    return kept_[--count_];
  }
  // False when full: the caller unmaps it.
  bool give(void* mem) {
    std::lock_guard lk(mu_);
    if (count_ == kKept) return false;
    kept_[count_++] = mem;
    return true;
  }

 private:
  std::mutex mu_;
  void* kept_[kKept] = {};
  size_t count_ = 0;
};

StackCache& stackCache() {
  static StackCache* cache = new StackCache;  // never destroyed: threads may end after exit
  return *cache;
}

size_t signalStackSize() {
  size_t size = 256 * 1024;
  long min = ::sysconf(_SC_SIGSTKSZ);
  if (min > 0 && static_cast<size_t>(min) > size) size = static_cast<size_t>(min);
  return size;
}

// An alternate signal stack for the calling thread, released at thread end.
// Mapped, not taken from the heap: pages are used only when a handler runs,
// so a stack for each of hundreds of threads costs little.
class AltStack {
 public:
  static constexpr size_t kEnoughStack = 64 * 1024;
  base::Error install() {
    if (mem_) return {};
    // One set up before (by a sanitizer's thread start) that is large
    // enough is kept: replacing it would only leave it unused.
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kEnoughStack) return {};
    const size_t size = signalStackSize();
    void* mem = stackCache().take();
    if (!mem) {
      mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1,
                   0);
      if (mem == MAP_FAILED) return base::Error::fromErrno("no memory for the signal stack", errno);
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
      int err = errno;
      if (!stackCache().give(mem)) ::munmap(mem, size);
      return base::Error::fromErrno("sigaltstack", err);
    }
    mem_ = mem;
    return {};
  }
  ~AltStack() {
    if (!mem_) return;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    if (!stackCache().give(mem_)) ::munmap(mem_, signalStackSize());
  }

 private:
  void* mem_ = nullptr;
};

thread_local AltStack tAltStack;

base::Error installHandlers() {
  // backtrace loads libgcc on first use, which may allocate; do it now,
  // not inside a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);

  if (base::Error err = tAltStack.install()) return err;

  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kFatalSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return base::Error::fromErrno("sigaction", errno);
  std::set_terminate(onTerminate);

  struct sigaction dump{};
  dump.sa_sigaction = onDumpSignal;
  dump.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  int sig = SIGRTMIN + 5;
  if (::sigaction(sig, &dump, nullptr) != 0) return base::Error::fromErrno("sigaction", errno);
  gDumpSignal = sig;
  return {};
}

}  // namespace

void prepareThreadForCrashReport() { (void)tAltStack.install(); }

bool threadHasCrashStack() {
  stack_t cur{};
  return ::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE);
}

void keepCrashReport(const std::string& dataDir, const std::function<void(const std::string&)>& log) {
  namespace fs = std::filesystem;
  const std::string crashPath = dataDir + "/crash.log";
  const std::string prevPath = dataDir + "/crash-prev.log";

  struct stat st{};
  if (::stat(crashPath.c_str(), &st) == 0 && st.st_size > 0) {
    ::unlink(prevPath.c_str());
    if (::rename(crashPath.c_str(), prevPath.c_str()) == 0 && log) {
      std::error_code ec;
      fs::path full = fs::absolute(prevPath, ec);
      log("the previous run of VTL ended with a failure of the program; the report is in " +
          (ec ? prevPath : full.lexically_normal().string()));
    }
  }

  int fd = ::open(crashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The handlers keep this descriptor for the rest of the run.
  int old = gReportFd.exchange(fd);
  if (old >= 0) ::close(old);

  if (base::Error err = installHandlers(); err && log) log("crash report: " + err.message());
}

}  // namespace vtl::app
