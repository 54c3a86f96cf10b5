// A folder of this process under the user's runtime folder, readable by the
// user alone: where icon files go, since the status-bar protocol takes files.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tavrine::shell {

// $XDG_RUNTIME_DIR/<app id>-<pid><suffix>, mode 0700, created if missing. A
// folder already there is used only when it is a real directory of this user,
// never a link planted to redirect what we write.
Result<std::string> private_runtime_dir(std::string_view suffix);

}  // namespace tavrine::shell
