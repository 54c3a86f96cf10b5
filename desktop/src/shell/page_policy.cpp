/*
 * Builds the policy a page is served with and the page text to match. The configured policy text
 * is parsed into directives, then every script placeholder and after it every style placeholder is
 * swapped for a nonce from the caller's source. The page's nonces and hashes, plus 'self', go into
 * script-src and style-src before the directives are formatted back into one line. A failed or
 * unusable nonce aborts the whole result, so a page with only some placeholders filled is never
 * returned.
 */
#include "shell/page_policy.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tavrine::shell {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Directive names and keyword sources are ASCII case-insensitive in CSP.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  // Lengths are compared first, so the per-character comparison only runs over strings of equal
  // size.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A nonce lands inside a quoted CSP source and an HTML attribute value; only
// base64 characters are safe in both.
bool is_nonce_text(std::string_view nonce) {
  // An empty nonce is rejected, since it would yield the source "'nonce-'". The accepted set
  // covers both standard and URL-safe base64, and the decimal digits of random_style_nonce pass.
  return !nonce.empty() && std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == '_';
  });
}

// Replaces each occurrence of `placeholder`, left to right, by its own nonce.
std::expected<std::string, std::string> replace_with_nonces(std::string_view page,
                                                            std::string_view placeholder,
                                                            const NonceSource& next_nonce,
                                                            std::vector<std::string>& made) {
  // An empty placeholder would match at every position without `from` ever advancing, so the page
  // comes back unchanged with no nonces.
  if (placeholder.empty()) return std::string(page);
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  // Matches are found left to right without overlap, and each one draws a new nonce. For example,
  // "a PH b PH" asks the source twice and leaves two entries in `made`.
  for (std::size_t at; (at = page.find(placeholder, from)) != std::string_view::npos;
       from = at + placeholder.size()) {
    // An empty source is treated as a failure rather than being called.
    auto nonce = next_nonce ? next_nonce() : std::unexpected(std::string("no nonce source"));
    if (!nonce) return std::unexpected("could not make a nonce: " + nonce.error());
    if (!is_nonce_text(*nonce)) return std::unexpected("nonce source gave an unusable nonce");
    out.append(page.substr(from, at - from));
    out.append(*nonce);
    made.push_back(std::move(*nonce));
  }
  // The text after the last match, or the whole page when nothing matched.
  out.append(page.substr(from));
  return out;
}

void add_page_sources(std::vector<PolicyDirective>& directives, std::string_view name,
                      const std::vector<std::string>& nonces, std::span<const std::string_view> hashes) {
  // With nothing to add, the directive is left alone and is neither created nor given 'self'.
  if (nonces.empty() && hashes.empty()) return;
  // Only the first directive with a matching name, compared case-insensitively, receives the
  // sources. A missing one is appended at the end.
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const PolicyDirective& d) { return same_ascii_nocase(d.name, name); });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = std::prev(directives.end());
  }
  auto& sources = it->sources;
  // 'self' is added once. Without it, a directive created here would admit only the nonces and
  // hashes.
  if (std::none_of(sources.begin(), sources.end(),
                   [](const std::string& s) { return same_ascii_nocase(s, "'self'"); })) {
    sources.emplace_back("'self'");
  }
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (auto hash : hashes) sources.emplace_back(hash);
}

}  // namespace

// For example, "default-src 'self';;  img-src *" gives two directives: default-src ['self'] and
// img-src [*]. Repeated names stay as separate entries.
std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> out;
  while (!policy.empty()) {
    auto end = policy.find(';');
    auto piece = policy.substr(0, end);
    // The last piece has no ";" after it and takes the rest of the text.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);

    std::vector<std::string> words;
    for (std::size_t i = 0; i < piece.size();) {
      while (i < piece.size() && is_space(piece[i])) ++i;
      auto start = i;
      while (i < piece.size() && !is_space(piece[i])) ++i;
      if (i > start) words.emplace_back(piece.substr(start, i - start));
    }
    if (words.empty()) continue;
    out.push_back({std::move(words.front()), {std::make_move_iterator(words.begin() + 1),
                                               std::make_move_iterator(words.end())}});
  }
  return out;
}

// A directive without sources is written as its bare name.
std::string format_policy(const std::vector<PolicyDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<PolicedPage, std::string> apply_page_policy(const PagePolicyInput& input,
                                                          const NonceSource& next_nonce) {
  auto directives = parse_policy(input.policy);

  std::vector<std::string> script_nonces;
  auto page = replace_with_nonces(input.page, input.script_nonce_placeholder, next_nonce, script_nonces);
  if (!page) return std::unexpected(page.error());
  // Hashes are added even when the page has no script placeholder.
  add_page_sources(directives, "script-src", script_nonces, input.script_hashes);

  std::vector<std::string> style_nonces;
  page = replace_with_nonces(*page, input.style_nonce_placeholder, next_nonce, style_nonces);
  if (!page) return std::unexpected(page.error());
  add_page_sources(directives, "style-src", style_nonces, input.style_hashes);

  return PolicedPage{format_policy(directives), std::move(*page)};
}

// getrandom may return fewer bytes than asked for, so the loop keeps reading until all 8 are in,
// retrying after a signal interruption. The result is between 1 and 20 decimal digits.
std::expected<std::string, std::string> random_style_nonce() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return std::to_string(value);
}

}  // namespace tavrine::shell
