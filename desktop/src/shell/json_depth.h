// A bound on how deeply JSON from outside may nest. Parsing is iterative, but
// copying, comparing and writing a JSON value recurse once per level, so a
// value nested tens of thousands deep would exhaust the main thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrine::shell {

// Deeper than any settings object or command argument needs to be.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The deepest nesting of arrays and objects in `text`, read without parsing
// (brackets inside strings do not count). Meant for text that parses as JSON;
// for other text the answer is only an upper bound of what a parser would see.
std::size_t json_nesting_depth(std::string_view text);

}  // namespace tavrine::shell
