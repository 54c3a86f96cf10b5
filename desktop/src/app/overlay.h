// The overlay page address and the hand-over to it.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tavrine {

// Base address + "/desktop?bridge_token=" + encoded token + "&mode=overlay".
// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string overlay_url(std::string_view token);

// "window.location.href = " + the address as a JSON string literal.
std::string overlay_navigation_script(std::string_view token);

// Sends the window's page to the overlay address. A failed hand-over is
// reported on standard error without the script, which holds the token.
void navigate_to_overlay(shell::Window& window, std::string_view token);

}  // namespace tavrine
