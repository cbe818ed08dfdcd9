// The program's entry: becomes the running copy for a data folder, or hands
// its command line to the copy that already runs there.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vtl/cli.hpp"
#include "cmd/vtl/crash.hpp"
#include "cmd/vtl/log.hpp"
#include "internal/base/sync.hpp"
#include "internal/core/files.hpp"
#include "internal/core/manager.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::app {
namespace {

constexpr const char* kProduct = "Vantrel";
constexpr const char* kVersion = VTL_VERSION;

void startFailure(const std::string& msg) { std::fprintf(stderr, "%s: %s\n", kProduct, msg.c_str()); }

// The one orderly way out. Whoever calls it first (a signal, a server
// failure, the interface's quit) runs it; later calls do nothing.
class QuitOnce {
 public:
  QuitOnce(const Logger& log, std::string dataDir) : log_(log), dataDir_(std::move(dataDir)) {}
  void setManager(std::shared_ptr<core::Manager> m) {
    std::lock_guard lk(mu_);
    manager_ = std::move(m);
  }
  void operator()() {
    if (started_.exchange(true)) return;
    log_.log("exiting");
    std::error_code ec;
    std::filesystem::remove(dataDir_ + "/instance.json", ec);
    std::shared_ptr<core::Manager> m;
    {
      std::lock_guard lk(mu_);
      m = manager_;
    }
    if (m) m->Close();
    done_.signal();
  }
  void wait() const { done_.wait(); }

 private:
  const Logger& log_;
  std::string dataDir_;
  std::mutex mu_;
  std::shared_ptr<core::Manager> manager_;
  std::atomic<bool> started_{false};
  base::DoneSignal done_;
};

int run(const std::vector<std::string>& argv) {
  // 1. The folder-picker mode is not a way to start this program.
  if (!argv.empty() && argv[0] == "--pick-folder") return 2;

  // 2-3. The command line.
  auto parsed = parseCommandLine(argv);
  if (!parsed) {
    std::fprintf(stderr, "vtl: %s\n%s", parsed.error().message().c_str(), optionUsage().c_str());
    return 2;
  }
  const CliOptions& opt = *parsed;
  if (opt.version) {
    std::printf("%s %s\n", kProduct, kVersion);
    return 0;
  }

  // 4. The data folder; an explicit one is exported so children see it too.
  if (!opt.dataDir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(opt.dataDir, ec);
    std::string dir = ec ? opt.dataDir : abs.lexically_normal().string();
    ::setenv("VTL_DATA_DIR", dir.c_str(), 1);
  }
  std::string dataDir = plat::DataDir();
  if (auto e = core::makeDirs(dataDir, 0700)) {
    startFailure("Cannot create the data folder " + dataDir + ": " + e.message());
    return 1;
  }

  // SIGINT and SIGTERM are taken by a waiting thread (below); block them
  // before any thread starts so that none of them receives the signal.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  // 6. One running copy per data folder.
  auto lock = plat::AcquireSingleInstance(dataDir);
  if (!lock.acquired) {
    startFailure("VTL is already running with the data folder " + dataDir + ".");
    return 1;
  }
  struct Release {
    plat::InstanceLock& l;
    ~Release() { l.release(); }
  } releaseLock{lock};

  // 7. Nothing runs here to be asked to quit.
  if (opt.quit) return 0;

  // 8. Log and crash report.
  Logger log = openLog(dataDir);
  struct CloseLog {
    Logger& l;
    ~CloseLog() { l.close(); }
  } closeLog{log};
  log.logf("%s %s starting (pid %d)", kProduct, kVersion, static_cast<int>(::getpid()));
  keepCrashReport(dataDir, log.sink());

  // 9. The manager.
  core::Options mopts;
  mopts.ManageAutostart = true;
  mopts.Logf = log.sink();
  auto manager = core::Manager::NewManager(std::move(mopts));
  if (!manager) {
    log.logf("start: %s", manager.error().message().c_str());
    startFailure("Cannot start: " + manager.error().message());
    return 1;
  }

  QuitOnce quit(log, dataDir);
  quit.setManager(*manager);
  log.logf("data in %s", dataDir.c_str());

  // 18. The first SIGINT or SIGTERM runs the quit action.
  std::thread signalWaiter([&] {
    int sig = 0;
    if (sigwait(&quitSignals, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) quit();
  });

  // 21. Wait for the quit action to finish.
  quit.wait();
  // The waiter may still sit in sigwait when the quit came another way.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return 0;
}

}  // namespace
}  // namespace vtl::app

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vtl::app::run(args);
}
