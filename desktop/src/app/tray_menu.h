// The status-bar icon's menu and what its six items do.
#pragma once

#include <array>
#include <string>

#include "secrets/secret_store.h"
#include "shell/shell.h"

namespace tavrine {

inline constexpr std::array<std::pair<const char*, const char*>, 6> kTrayMenu = {{
    {"show", "Show / Hide"},
    {"new_window", "New Window"},
    {"refresh", "Refresh"},
    {"on_top", "Always on Top"},
    {"change_token", "Change Token"},
    {"quit", "Quit"},
}};

// Creates the status-bar icon with the default window icon and the menu.
shell::Result<> create_tray(shell::Shell& app, secrets::SecretStore& vault);

// Carries out the item `id`; unknown ids do nothing, failures are swallowed.
void handle_menu(shell::Shell& app, secrets::SecretStore& vault, const std::string& id);

}  // namespace tavrine
