#include "internal/plat/pick.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::plat {

using base::Error;
using base::Result;

const Error ErrNoFolderChosen = Error::sentinel("no folder was chosen");
const Error ErrNoFolderDialog = Error::sentinel("this system has no folder dialog that VTL can use");

namespace {
constexpr size_t kMaxOutput = 64 * 1024;
}

Result<std::string> PickFolder(const base::Ctx& ctx, const std::string& start, const std::string& title,
                               const std::string& button) {
  (void)title;
  (void)button;
  std::string cmd = trimSpace(processEnv("VTL_PICKER_CMD"));
  if (cmd.empty()) return ErrNoFolderDialog;
  return pickFolderWith(ctx, cmd, start);
}

Result<std::string> pickFolderWith(const base::Ctx& ctx, const std::string& command, const std::string& start) {
  if (ctx->done()) return ErrNoFolderChosen;
  auto out = makePipe();
  if (!out) return Error::wrap("folder dialog", out.error());
  auto wake = makePipe();
  if (!wake) {
    ::close(out->first);
    ::close(out->second);
    return Error::wrap("folder dialog", wake.error());
  }
  int rd = out->first, wakeRd = wake->first, wakeWr = wake->second;

  SpawnOptions opts;
  opts.OwnGroup = true;
  opts.Stdout = out->second;
  // The folder is one argument of its own: no text of it can change what runs.
  auto p = startProcess(command, {start}, opts);
  ::close(out->second);
  if (!p) {
    ::close(rd);
    ::close(wakeRd);
    ::close(wakeWr);
    return p.error();
  }

  std::string text;
  bool cancelled = false;
  {
    // Cancelling ends the dialog's whole process group and wakes the reader.
    Process proc = *p;
    auto hook = ctx->onCancel([proc, wakeWr] {
      KillTree(proc);
      char c = 1;
      (void)!::write(wakeWr, &c, 1);
    });
    char buf[4096];
    for (;;) {
      if (ctx->done()) {
        cancelled = true;
        break;
      }
      auto left = ctx->remaining();
      int timeout = left == std::chrono::milliseconds::max()
                        ? -1
                        : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      struct pollfd fds[2] = {{rd, POLLIN, 0}, {wakeRd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (fds[1].revents) continue;  // the check above reports the cancel
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(rd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (text.size() < kMaxOutput) text.append(buf, std::min(kMaxOutput - text.size(), static_cast<size_t>(got)));
    }
    if (cancelled) KillTree(proc);
    ::close(rd);
    // The hook stays registered while waiting, so a cancel now still ends a
    // command that closed its output but keeps running.
    auto code = proc.wait();
    if (ctx->done()) cancelled = true;
    hook.reset();
    ::close(wakeRd);
    ::close(wakeWr);
    if (cancelled) return ErrNoFolderChosen;
    if (!code) return Error::wrap("folder dialog", code.error());
    if (*code == 1) return ErrNoFolderChosen;
    if (*code != 0) return Error::make(command + " exited with status " + std::to_string(*code));
  }
  auto nl = text.find('\n');
  std::string first = trimSpace(nl == std::string::npos ? text : text.substr(0, nl));
  if (first.empty()) return ErrNoFolderChosen;
  return first;
}

}  // namespace vtl::plat
