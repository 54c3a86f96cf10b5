// The served content-security policy of a local page: the configured policy
// plus the page's own sources (its script/style hashes and a fresh nonce for
// every nonce placeholder in the page). Pure: everything it needs is passed in,
// randomness included, so it can be tested and fuzzed without the table.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::shell {

// Gives one nonce per call. A failure aborts the delivery: a page is never
// served with a nonce that was not freshly random.
using NonceSource = std::function<std::expected<std::string, std::string>()>;

struct PagePolicyInput {
  std::string_view policy;  // "name src src; name src; ..."
  std::string_view page;    // the page text, placeholders still in it
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" sources
  std::span<const std::string_view> style_hashes;
  std::string_view script_nonce_placeholder;
  std::string_view style_nonce_placeholder;
};

struct PolicedPage {
  std::string policy;  // the served policy, one line
  std::string page;    // the page with every placeholder replaced by its nonce
};

std::expected<PolicedPage, std::string> apply_page_policy(const PagePolicyInput& input,
                                                          const NonceSource& next_nonce);

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const PolicyDirective&) const = default;
};

// Splits at ";", trims, first word is the name; empty pieces are dropped.
std::vector<PolicyDirective> parse_policy(std::string_view policy);
// Name, a space, the sources separated by spaces; directives joined by "; ".
std::string format_policy(const std::vector<PolicyDirective>& directives);

// 8 bytes from getrandom(2), as an unsigned 64-bit number in decimal.
std::expected<std::string, std::string> random_style_nonce();

}  // namespace tavrine::shell
