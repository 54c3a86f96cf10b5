// The four commands pages call: save_token, get_token, clear_token and
// navigate_to_overlay.
#pragma once

#include "secrets/secret_store.h"
#include "shell/shell.h"

namespace tavrine {

// The application's command handler. Answers the call and returns true for
// one of the four names; returns false (unanswered) for any other.
bool dispatch_page_command(shell::PageCall& call, secrets::SecretStore& vault);

}  // namespace tavrine
