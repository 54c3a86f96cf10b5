// The platform-neutral rules behind the menus and status-bar icons pages
// make: how a page writes a keyboard shortcut, which ids it may give, and
// which folder the shell will write an icon image into.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tavrine::shell {

// "Ctrl+Shift+N" to the toolkit's form, "<Control><Shift>n". Modifiers
// (any case): Ctrl/Control, CmdOrCtrl/CommandOrControl (the primary
// modifier: Ctrl here), Shift, Alt, Super/Meta. The key, last: a letter, a
// digit, F1-F24 or one of the named keys below. Anything else is refused, so
// the toolkit never has to guess.
Result<std::string> accelerator_to_gtk(std::string_view accelerator);

// Ids of status-bar icons become part of a D-Bus object path and of file
// names: 1-64 of A-Z a-z 0-9 _ -.
Result<> check_icon_id(std::string_view id);

// The folder a page names for an icon's image files, resolved: it must be an
// absolute path to an existing directory (after following links) that this
// user owns and that no other user may write to. Returns the resolved path.
Result<std::string> check_icon_folder(std::string_view path);

// Writes `bytes` to a new file `name` in `folder` (mode 0600), never through
// an existing file or link of that name.
Result<std::string> write_new_file(const std::string& folder, std::string_view name, std::string_view bytes);

}  // namespace tavrine::shell
