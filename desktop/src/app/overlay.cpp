/*
 * Turns a token into the overlay address, wraps that address in a script that assigns
 * window.location.href, and runs the script in a window. The token is percent-encoded byte by
 * byte, and the address is quoted as a JSON string so it reads as a JavaScript string literal.
 */
#include "app/overlay.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "config.h"

namespace tavrine {
namespace {

bool kept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string overlay_url(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Every byte grows to at most three characters, so this one reservation covers the worst case.
  encoded.reserve(token.size() * 3);
  for (unsigned char c : token) {
    if (kept(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20", and the two UTF-8 bytes of "ü"
      // (C3 BC) become "%C3%BC".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return std::string(config::kServiceBaseUrl) + "/desktop?bridge_token=" + encoded + "&mode=overlay";
}

std::string overlay_navigation_script(std::string_view token) {
  return "window.location.href = " + nlohmann::json(overlay_url(token)).dump();
}

void navigate_to_overlay(shell::Window& window, std::string_view token) {
  // Only the error text is printed; the script itself is never printed.
  if (auto r = window.eval(overlay_navigation_script(token)); !r) {
    std::fprintf(stderr, "[tavrine] navigate eval failed: %s\n", r.error().c_str());
  }
}

}  // namespace tavrine
