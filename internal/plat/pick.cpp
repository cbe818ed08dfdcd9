/*
 * Runs an external command as the folder dialog and turns its exit status and output into a folder
 * or an error. PickFolder finds the command in the environment; pickFolderWith runs it and reads
 * the result.
 */
#include "internal/plat/pick.hpp"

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
  // The folder is one argument of its own: no text of it can change what runs.
  auto r = captureOutput(ctx, command, {start}, kMaxOutput);
  // Tested before r is looked at, so a cancelled run reads as no choice and not as a dialog
  // failure.
  if (ctx->done()) return ErrNoFolderChosen;
  if (!r) return Error::wrap("folder dialog", r.error());
  // Status 1 is the user's cancel and has to be sorted out before other non-zero statuses become
  // errors.
  if (r->code == 1) return ErrNoFolderChosen;
  if (r->code != 0) return Error::make(command + " exited with status " + std::to_string(r->code));
  auto nl = r->out.find('\n');
  // Without a newline the whole output is the line. For "/srv/media\r\nmore" the cut leaves a
  // trailing "\r", which the trim removes.
  std::string first = trimSpace(nl == std::string::npos ? r->out : r->out.substr(0, nl));
  if (first.empty()) return ErrNoFolderChosen;
  return first;
}

}  // namespace vtl::plat
