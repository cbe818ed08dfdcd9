// Unix-wide pieces: the instance lock, secret protection, free space, the
// executable path resolution, and child processes (detached starts, process
// groups, captured output, a cancellable shutdown timer).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"

#include "internal/base/result.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::plat {

inline constexpr const char* kLockFileName = "vtl.lock";
inline constexpr const char* kProtectedPrefix = "v1:";
inline constexpr const char* kBase64Prefix = "b64:";

using SecretKey = std::array<unsigned char, 32>;

// An executable path as the system reported it, made absolute: a relative
// one loses a leading "./" and is joined to startDir. "" stays "".
std::string resolveExecutablePath(const std::string& reported, const std::string& startDir);

// Creates dir and its missing parents; new folders get mode.
base::Error makeDirsWithMode(const std::string& dir, mode_t mode);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// nullopt for anything that is not valid padded standard base64 (line breaks
// are skipped).
std::optional<std::string> base64Decode(std::string_view text);

// Reads the key at path; when absent and create is set, makes a fresh one
// (folder 0700, file 0600). Safe against concurrent first use by threads or
// processes: all of them end with the same key. Not cached.
base::Result<SecretKey> loadOrCreateKey(const std::string& path, bool create);
// Same, cached in memory per path (thread-safe).
base::Result<SecretKey> cachedKey(const std::string& path, bool create);

// Protect / Unprotect with the key file given.
base::Result<std::string> protectWithKey(const std::string& plain, const std::string& keyPath);
Unprotected unprotectWithKey(const std::string& stored, const std::string& keyPath);

// ---- child processes
//
// Children are always started from an argument vector (never through a
// shell), with a cleared signal mask and default dispositions for the
// signals the program blocks or ignores, and with only the descriptors
// named in SpawnOptions open.

struct SpawnOptions;

// A started child process. Copies share one process, so a watcher thread can
// kill it while another thread waits for it. A default-made one was never
// started.
class Process {
 public:
  Process() = default;
  bool started() const { return st_ != nullptr; }
  pid_t pid() const;
  // Started as the leader of a process group of its own.
  bool ownGroup() const;
  // Blocks until the child ends and reaps it: its exit code, or 128 + the
  // signal that ended it. Later calls give the same answer.
  base::Result<int> wait() const;
  // Reaped already.
  bool exited() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  friend base::Result<Process> startProcess(const std::string&, const std::vector<std::string>&,
                                            const SpawnOptions&);
  friend void KillTree(const Process&);
};

struct SpawnOptions {
  // A process group of its own, so KillTree reaches its children as well.
  bool OwnGroup = false;
  // A session of its own (implies a group of its own): detached from our
  // terminal and from our signals.
  bool NewSession = false;
  // Descriptors the child gets as standard input, output and error; -1 gives
  // /dev/null. Ours stay ours (the child gets a copy).
  int Stdin = -1, Stdout = -1, Stderr = -1;
  // The child's whole environment ("NAME=value"); unset: ours.
  std::optional<std::vector<std::string>> Env;
  // Every child not in a session of its own ends when this program ends: on
  // Linux through the parent-death signal (so the thread that starts it must
  // wait for it, which every caller does), elsewhere through a guard process
  // that leads the child's group and kills it once this program is gone.
  // Set to use the guard on Linux as well (tests).
  bool GuardByPipe = false;
};

// Starts program (a path; a bare name is looked up on PATH) with args after
// argv[0]. Only the start itself can fail.
base::Result<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& opts);
// Kills a child: SIGKILL to its whole process group when it leads one,
// otherwise (or when that fails) to the child alone. Nothing for a child that
// was never started or has been reaped. Safe from any thread, also from an
// onCancel callback.
void KillTree(const Process& p);

// What tells a running process apart from any later one with the same id:
// the id and the moment it started ("" when no such process runs). Kept in
// a file, it lets a later run of this program end a child a crash left
// behind, and never a stranger that got the id since.
std::string processIdentity(pid_t pid);

// Starts program in a session of its own without waiting; a thread of its own
// reaps it. Standard streams go to /dev/null. Only a failed start is reported.
base::Error startDetached(const std::string& program, const std::vector<std::string>& args);

// A pipe whose both ends are closed on exec: {read end, write end}.
base::Result<std::pair<int, int>> makePipe();
// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnviron();

// Runs program to its end in a group of its own and returns its standard
// output (at most maxBytes are kept). A non-zero exit is an error. When ctx
// ends first the group is killed and ctx's error returned.
// Standard output (at most maxBytes kept) and exit code (128+signal) of a
// program run to its end in a group of its own; when ctx ends first the group
// is killed and ctx's error returned.
struct Captured {
  std::string out;
  int code = 0;
};
base::Result<Captured> captureOutput(const base::Ctx& ctx, const std::string& program,
                                     const std::vector<std::string>& args, size_t maxBytes = 1 << 20);
base::Result<std::string> runCapture(const base::Ctx& ctx, const std::string& program,
                                     const std::vector<std::string>& args, size_t maxBytes = 1 << 20);

// The first executable file called name in the ':'-separated folder list
// pathVar (an empty entry means the current folder, as the shell has it); ""
// when none. A name with a '/' is returned as it is when it is executable.
std::string findOnPath(const std::string& name, const std::string& pathVar);
// A regular file we may execute.
bool isExecutableFile(const std::string& path);

// Runs a command once a delay has passed, unless aborted first. One schedule
// at a time: a new one replaces the pending one. Once abort() has returned
// the aborted command never runs.
class ShutdownTimer {
 public:
  using Runner = std::function<base::Error()>;
  explicit ShutdownTimer(Runner run);
  ~ShutdownTimer();
  ShutdownTimer(const ShutdownTimer&) = delete;
  ShutdownTimer& operator=(const ShutdownTimer&) = delete;

  base::Error schedule(std::chrono::milliseconds after);
  // Cancels a pending schedule; nothing when none is pending.
  void abort();
  bool pending() const;
  // Swaps the command (tests put a harmless one in).
  void setRunner(Runner run);

 private:
  void stopLocked(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  Runner run_;
  base::Ctx ctx_;
  std::thread th_;
  std::uint64_t gen_ = 0;
  bool pending_ = false;
};

}  // namespace vtl::plat
