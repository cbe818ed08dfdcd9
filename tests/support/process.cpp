/*
 * Starts a program with posix_spawn, sends its output to files and follows it until it ends. The
 * child is reaped in running() alone, which stores the exit status; wait(), signal() and the
 * destructor all ask it first. Once the status is stored no signal is sent to the pid, which the
 * system may by then have given to another process.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/tempdir.hpp"

extern char** environ;

namespace vtl::test {

namespace {
// Shared by all children of this test process, so two of them in one folder get different output
// files.
std::atomic<int> counter{0};
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& outDir) {
  int n = counter++;
  outPath_ = outDir + "/child-" + std::to_string(n) + ".out";
  errPath_ = outDir + "/child-" + std::to_string(n) + ".err";

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  // The map is keyed by name, so an entry given here replaces the inherited one instead of
  // standing beside it.
  for (auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStore;
  for (auto& [k, kv] : vars) envStore.push_back(kv);
  std::vector<char*> envp;
  // The pointers lead into the strings of envStore, which must be complete before they are taken
  // and must outlive the spawn.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With an empty mask the child does not inherit signals that the calling thread has blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

bool Child::running() {
  if (status_ != -1 || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child killed by SIGKILL (9) is stored as 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    termSig_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // The child is looked at before the clock, so one that has already ended is reported even with
    // a limit of zero.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::string Child::out() const { return slurp(outPath_); }
std::string Child::err() const { return slurp(errPath_); }

int runToEnd(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& outDir, std::string* out, std::string* err, std::chrono::milliseconds limit) {
  // On a timeout rc is -1, the output written so far is still read, and the destructor then kills
  // the child.
  Child c(program, args, env, outDir);
  int rc = c.wait(limit);
  if (out) *out = c.out();
  if (err) *err = c.err();
  return rc;
}

}  // namespace vtl::test
