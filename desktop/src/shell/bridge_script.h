#pragma once
#include <string>
#include <string_view>

namespace tavrine::shell {
// The bridge global's script, with the invoke key sealed inside it.
std::string bridge_script(std::string_view key);
}
