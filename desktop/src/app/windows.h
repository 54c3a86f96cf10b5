// The window model: label families, numbering and the two creation procedures
// that several actions share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "secrets/secret_store.h"
#include "shell/shell.h"

namespace tavrine {

// Numbers for "login-" and "overlay-" windows; 1 at every start.
extern std::atomic<std::uint32_t> WINDOW_COUNTER;

// Takes the next number (the value before the increment).
std::uint32_t take_window_number();

// The login page as a window opens it.
std::string login_page_url();

// Builds "main" on the login page with the stale-token hook.
shell::Result<> open_main_window(shell::Shell& app, secrets::SecretStore& vault);

// Replaces every open window by one new "login-N" window.
void open_login_window(shell::Shell& app);

}  // namespace tavrine
