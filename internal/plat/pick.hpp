// The system folder dialog: whatever command VTL_PICKER_CMD names, run with
// the starting folder as its only argument (never through a shell). It prints
// the chosen folder on its first line, or exits with status 1 when the user
// chose nothing.
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace vtl::plat {

// "no folder was chosen": the user cancelled, the command printed nothing, or
// ctx ended.
extern const base::Error ErrNoFolderChosen;
// "this system has no folder dialog that VTL can use".
extern const base::Error ErrNoFolderDialog;

// Asks the user for a folder. title and button are for dialogs that can show
// them; the picker command does not get them.
base::Result<std::string> PickFolder(const base::Ctx& ctx, const std::string& start, const std::string& title,
                                     const std::string& button);

// PickFolder with the command given (a path, or a name looked up on PATH).
base::Result<std::string> pickFolderWith(const base::Ctx& ctx, const std::string& command, const std::string& start);

}  // namespace vtl::plat
