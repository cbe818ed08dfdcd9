// Child processes for tests of the real binary: start with arguments and
// extra environment, capture standard output and error into files, wait with
// a time limit, send signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vtl::test {

class Child {
 public:
  // Starts program with args; env entries ("NAME=value") are added to (or
  // replace in) the test's own environment. Output goes to files in outDir.
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& outDir);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit code, 128+signal when killed by one, or -1 when still running after limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  int termSignal() const { return termSig_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int termSig_ = 0;
  std::string outPath_, errPath_;
};

// Runs to the end (at most limit) and returns the exit code.
int runToEnd(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& outDir, std::string* out = nullptr, std::string* err = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls pred every `every` until it holds or limit passes; returns pred().
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace vtl::test

#include <thread>

template <class Pred>
bool vtl::test::eventually(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}
