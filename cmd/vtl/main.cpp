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

#include "internal/api/server.hpp"
#include "internal/base/embedded.hpp"
#include "internal/base/sync.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/batch.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "cmd/vtl/cli.hpp"
#include "cmd/vtl/crash.hpp"
#include "cmd/vtl/desktop.hpp"
#include "cmd/vtl/instance.hpp"
#include "cmd/vtl/log.hpp"
#include "cmd/vtl/othercopy.hpp"
#include "cmd/vtl/tray.hpp"
#include "extension/embed.hpp"

namespace vtl::app {
namespace {

using api::kProductName;
using api::kVersion;

void startFailure(const std::string& msg) { std::fprintf(stderr, "%s: %s\n", kProductName, msg.c_str()); }

// The one orderly way out. Whoever calls it first (a signal, a server
// failure, the interface's quit) runs it; later calls do nothing.
class QuitOnce {
 public:
  QuitOnce(const Logger& log, std::string dataDir) : log_(log), dataDir_(std::move(dataDir)) {}
  void setManager(std::shared_ptr<manager::Manager> m) {
    std::lock_guard lk(mu_);
    manager_ = std::move(m);
  }
  void setServer(std::shared_ptr<api::Server> s) {
    std::lock_guard lk(mu_);
    server_ = std::move(s);
  }
  void operator()() {
    if (started_.exchange(true)) return;
    log_.log("exiting");
    std::error_code ec;
    std::filesystem::remove(dataDir_ + "/" + kInstanceFile, ec);
    std::shared_ptr<manager::Manager> m;
    std::shared_ptr<api::Server> s;
    {
      std::lock_guard lk(mu_);
      m = manager_;
      // Given up here: the quit may run on one of the server's own threads,
      // which must not end up destroying the server.
      s = std::move(server_);
    }
    if (s) s->Close();
    s.reset();
    if (m) m->Close();
    done_.signal();
  }
  void wait() const { done_.wait(); }

 private:
  const Logger& log_;
  std::string dataDir_;
  std::mutex mu_;
  std::shared_ptr<manager::Manager> manager_;
  std::shared_ptr<api::Server> server_;
  std::atomic<bool> started_{false};
  base::DoneSignal done_;
};

// The data folder of this run, made and kept private; an explicit one is
// exported so children see it too. "" after a failure (already reported).
std::string openDataDir(const CliOptions& opt) {
  if (!opt.dataDir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(opt.dataDir, ec);
    std::string dir = ec ? opt.dataDir : abs.lexically_normal().string();
    ::setenv("VTL_DATA_DIR", dir.c_str(), 1);
  }
  std::string dataDir = plat::DataDir();
  if (auto e = plat::makeDirs(dataDir, 0700)) {
    startFailure("Cannot create the data folder " + dataDir + ": " + e.message());
    return "";
  }
  if (auto e = plat::SecureDataDir(dataDir)) {
    startFailure("Cannot use the data folder " + dataDir + ": " + e.message());
    return "";
  }
  return dataDir;
}

// SIGINT, SIGTERM and SIGHUP are taken by a waiting thread; they are blocked
// before any thread starts so that none of them receives the signal.
sigset_t blockQuitSignals() {
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  return quitSignals;
}

// The browser extension of this run: where it was written for the user to
// load, how to bring an installed copy's older folder up to date, and the
// secret it presents to pair without asking the user.
struct extensionSetup {
  std::string dir;
  ExtensionPackage package;
  std::string pairSecret;
};

extensionSetup setUpExtension(const std::string& dataDir, const Logger& log) {
  extensionSetup ext{dataDir + "/extension",
                     {[](const std::string& folder) {
                        auto v = extension::VersionIn(folder);
                        return extVersion{v.version, v.ours};
                      },
                      [](const std::string& folder) { return extension::Extract(folder); }},
                     ""};
  if (auto e = extension::Extract(ext.dir)) log.logf("extension: %s", e.message().c_str());
  refreshOtherExtension(ext.dir, ext.package, log.sink());
  if (auto secret = extension::PairingSecret(ext.dir)) ext.pairSecret = *secret;
  else log.logf("extension: pairing secret: %s", secret.error().message().c_str());
  return ext;
}

// The local server over the manager, its notifications shown on the
// desktop; not serving yet.
base::Result<std::shared_ptr<api::Server>> startServer(const CliOptions& opt,
                                                        std::shared_ptr<manager::Manager> manager,
                                                        const extensionSetup& ext, Desktop& desktop,
                                                        QuitOnce& quit, const Logger& log) {
  api::Options sopts;
  sopts.Manager = std::move(manager);
  sopts.Port = opt.port;
  sopts.WebFS = base::webFiles();
  sopts.ExtDir = ext.dir;
  sopts.PairSecret = ext.pairSecret;
  sopts.NoWindows = opt.noUI;
  sopts.Quit = [&quit] { quit(); };
  sopts.Logf = log.sink();
  sopts.Notify = desktop.notifier();
  sopts.OldExtension = [dir = ext.dir, package = ext.package, sink = log.sink()] {
    refreshOtherExtension(dir, package, sink);
  };
  return api::Server::New(std::move(sopts));
}

int run(const std::vector<std::string>& argv) {
  // The folder-picker mode is not a way to start this program.
  if (!argv.empty() && argv[0] == "--pick-folder") return 2;

  // The command line.
  auto parsed = parseCommandLine(argv);
  if (!parsed) {
    std::fprintf(stderr, "vtl: %s\n%s", parsed.error().message().c_str(), optionUsage().c_str());
    return 2;
  }
  const CliOptions& opt = *parsed;
  if (opt.version) {
    std::printf("%s %s\n", kProductName, kVersion);
    return 0;
  }

  std::string dataDir = openDataDir(opt);
  if (dataDir.empty()) return 1;

  // The addresses of the command line: the first one of each argument.
  std::vector<std::string> addresses;
  for (const auto& a : opt.args) {
    auto found = model::ParseURLList(a, 1);
    if (!found.empty()) addresses.push_back(found.front());
  }

  sigset_t quitSignals = blockQuitSignals();

  // One running copy per data folder.
  auto lock = plat::AcquireSingleInstance(dataDir);
  if (!lock.acquired && lock.error) {
    startFailure("Cannot lock the data folder " + dataDir + ": " + lock.error.message());
    return 1;
  }
  if (!lock.acquired) return talkToRunning(dataDir, addresses, opt.quit, opt.printURL);
  struct Release {
    plat::InstanceLock& l;
    ~Release() { l.release(); }
  } releaseLock{lock};

  // Nothing runs here to be asked to quit.
  if (opt.quit) return 0;

  // Log and crash report.
  Logger log = openLog(dataDir);
  struct CloseLog {
    Logger& l;
    ~CloseLog() { l.close(); }
  } closeLog{log};
  log.logf("%s %s starting (pid %d)", kProductName, kVersion, static_cast<int>(::getpid()));
  keepCrashReport(dataDir, log.sink());
  // Many downloads of many connections need more than the default 256 (macOS)
  // or 1024 open files; the hard limit is ours to take.
  log.logf("open files: at most %llu", static_cast<unsigned long long>(plat::RaiseOpenFileLimit()));

  // The manager.
  manager::Options mopts;
  mopts.ManageAutostart = true;
  mopts.Logf = log.sink();
  auto manager = manager::Manager::NewManager(std::move(mopts));
  if (!manager) {
    log.logf("start: %s", manager.error().message().c_str());
    startFailure("Cannot start: " + manager.error().message());
    return 1;
  }

  QuitOnce quit(log, dataDir);
  quit.setManager(*manager);

  // The desktop around the program, where there is one: notifications first
  // (the server shows them), the tray and the clipboard watch once it runs.
  Desktop desktop(log);
  desktop.startNotifications();

  extensionSetup ext = setUpExtension(dataDir, log);
  auto created = startServer(opt, *manager, ext, desktop, quit, log);
  if (!created) {
    log.logf("server: %s", created.error().message().c_str());
    (*manager)->Close();
    startFailure("Cannot start the local server: " + created.error().message());
    return 1;
  }
  std::shared_ptr<api::Server> server = *created;
  quit.setServer(server);

  // Tell a second start where to find us.
  if (auto e = writeInstance(dataDir, server->Port(), static_cast<int>(::getpid()), server->Secret()))
    log.logf("instance file: %s", e.message().c_str());

  // Serve on a thread of its own; a failure ends the program.
  std::thread serving([&log, &quit, s = server.get()] {
    if (auto e = s->Serve()) {
      log.logf("server stopped: %s", e.message().c_str());
      quit();
    }
  });

  // Where it listens, for the log.
  log.logf("listening on %s, data in %s", server->BaseURL().c_str(), dataDir.c_str());

  // Another copy answering on one of the other default ports is worth a
  // warning. Left to run out on its own: it touches nothing shared, and a
  // port that holds the answer back must not hold up the exit.
  std::thread([port = server->Port(), quiet = opt.noUI, sink = log.sink()] {
    warnAboutOtherCopy(port, quiet, sink);
  }).detach();

  // Windows, and the addresses of the command line offered for adding.
  if (opt.printURL) {
    std::printf("%s\n", server->WindowURL("main").c_str());
    std::fflush(stdout);
  } else if (!opt.minimized && !opt.noUI && addresses.empty()) {
    server->ShowMain();
  }
  for (const auto& a : addresses)
    if (auto e = server->PromptAdd(a))
      log.logf("add %s: %s", net::withoutPassword(a).c_str(), e.message().c_str());

  // The first SIGINT, SIGTERM or SIGHUP runs the quit action.
  std::thread signalWaiter([&] {
    int sig = 0;
    if (sigwait(&quitSignals, &sig) == 0) quit();
  });

  desktop.startTray(trayConfig(*manager, server, [&quit] { quit(); }, log.sink()), opt.noUI);
  desktop.startClipboard(*manager, server, opt.noUI);

  // Wait for the quit action to finish; the tray's Exit may be running it.
  quit.wait();
  desktop.close();
  // The waiter may still sit in sigwait when the quit came another way.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace vtl::app

int main(int argc, char** argv) {
  vtl::plat::limitAllocatorArenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vtl::app::run(args);
}
