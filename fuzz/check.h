// A property that fails stops the fuzzer with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrine::fuzz {

// Prints what failed and aborts; libFuzzer then saves the input as a crash.
[[noreturn]] inline void property_failed(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "property failed at %s:%d: %s\n  detail: %.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace tavrine::fuzz

#define FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::tavrine::fuzz::property_failed(#cond, (detail), __FILE__, __LINE__))
