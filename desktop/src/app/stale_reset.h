// A start-up window that lands on the service's login page means the stored
// token is stale: forget it and start over on our own login page.
#pragma once

#include <string_view>

#include "secrets/secret_store.h"
#include "shell/shell.h"

namespace tavrine {

// True when a finished load's address begins with the login address prefix,
// byte for byte.
bool is_service_login_page(std::string_view url);

// The page-load hook of the "main" window.
shell::PageLoadHook stale_token_hook(shell::Shell& app, secrets::SecretStore& vault);

void reset_to_login(shell::Shell& app, secrets::SecretStore& vault);

}  // namespace tavrine
