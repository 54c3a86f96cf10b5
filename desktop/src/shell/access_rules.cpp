#include "shell/access_rules.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "config.h"

namespace tavrine::shell {
namespace {

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr parse_absolute(std::string_view url) {
  std::string text(url);
  // SCHEME_NORMALIZE drops a port that is the scheme's default, as browsers do.
  GUri* uri = g_uri_parse(text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
  return UriPtr(uri, &g_uri_unref);
}

// The address up to the end of its authority: cut at the first "?" or "#",
// and, when the scheme is followed by "//", at the first "/" after that.
std::string_view scheme_and_authority(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(colon + 1).starts_with("//"))
    url = url.substr(0, url.find('/', colon + 3));
  return url;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<PagePattern> parse_page_pattern(std::string_view pattern) {
  constexpr std::string_view kPrefix = "https://", kSuffix = "/*", kAny = "*.";
  if (!pattern.starts_with(kPrefix) || !pattern.ends_with(kSuffix)) return std::nullopt;
  std::string_view host = pattern.substr(kPrefix.size(), pattern.size() - kPrefix.size() - kSuffix.size());
  PagePattern out;
  if (host.starts_with(kAny)) {
    out.subdomains = true;
    host.remove_prefix(kAny.size());
  }
  if (host.empty() || host.find_first_of("*/:@?#") != std::string_view::npos) return std::nullopt;
  out.host = lower(host);
  return out;
}

AccessRules::AccessRules(std::vector<std::string> window_patterns, bool local_pages,
                         std::vector<PagePattern> remote_pages, std::vector<std::string> operations,
                         std::string local_scheme)
    : m_window_patterns(std::move(window_patterns)),
      m_local_pages(local_pages),
      m_remote_pages(std::move(remote_pages)),
      m_operations(operations.begin(), operations.end()),
      m_local_scheme(std::move(local_scheme)) {}

AccessRules AccessRules::from_config() {
  std::vector<std::string> windows(config::kWindowPatterns.begin(), config::kWindowPatterns.end());
  std::vector<PagePattern> pages;
  for (auto p : config::kRemotePagePatterns) {
    // The build validated these; a failure here is a broken build.
    auto parsed = parse_page_pattern(p);
    if (!parsed) throw std::logic_error("invalid page pattern compiled in: " + std::string(p));
    pages.push_back(*parsed);
  }
  std::vector<std::string> ops(config::kGrantedOperations.begin(), config::kGrantedOperations.end());
  return AccessRules(std::move(windows), config::kLocalPagesAllowed, std::move(pages), std::move(ops),
                     std::string(config::kLocalScheme));
}

PageKind AccessRules::page_kind(std::string_view page_url) const {
  UriPtr uri = parse_absolute(scheme_and_authority(page_url));
  if (!uri) {
    // A relative address resolves against the start address, which is local.
    // Anything that names a scheme but does not parse is remote, and refused.
    const size_t colon = page_url.find(':');
    const bool has_scheme = colon != std::string_view::npos && page_url.find_first_of("/?#") > colon;
    return !page_url.empty() && !has_scheme ? PageKind::Local : PageKind::Remote;
  }
  return lower(g_uri_get_scheme(uri.get())) == m_local_scheme ? PageKind::Local : PageKind::Remote;
}

bool AccessRules::page_admitted(std::string_view page_url) const {
  if (page_kind(page_url) == PageKind::Local) return m_local_pages;
  // The web view reports addresses already normalised by the URL standard.
  // Characters that standard would rewrite (a backslash before the path is a
  // separator there, but part of the user name for GUri) mean the two parsers
  // could disagree on the host, so such an address is never admitted.
  // Only scheme and authority are parsed: path, query and fragment take no
  // part in the match, and a stray "%" or a backslash there, which the URL
  // standard leaves as it is but GUri rejects, must not refuse a service page.
  const std::string_view head = scheme_and_authority(page_url);
  // The standard writes an "@" inside the user name as "%40", so a reported
  // address has at most one; with two, GUri (first "@") and the standard (last
  // "@") would read different hosts.
  if (std::ranges::any_of(page_url, [](unsigned char c) { return c <= ' ' || c == 0x7F; }) ||
      head.find('\\') != std::string_view::npos || std::ranges::count(head, '@') > 1)
    return false;
  // The engine reports a host decoded and in ASCII (international names in
  // their "xn--" form). GUri would decode a "%" escape or convert a non-ASCII
  // name itself, and drops a final dot while doing so, which the standard
  // keeps: such a host is never admitted.
  const std::string_view host_text = head.substr(head.find_last_of("@/") + 1);
  if (std::ranges::any_of(host_text, [](unsigned char c) { return c == '%' || c >= 0x80; })) return false;
  UriPtr uri = parse_absolute(head);
  if (!uri || lower(g_uri_get_scheme(uri.get())) != "https") return false;
  // The patterns name no port: only the default one (dropped by the parser) matches.
  int port = g_uri_get_port(uri.get());
  if (port != -1 && port != 443) return false;
  const char* host_c = g_uri_get_host(uri.get());
  if (!host_c) return false;
  const std::string host = lower(host_c);
  return std::ranges::any_of(m_remote_pages, [&](const PagePattern& p) {
    if (!p.subdomains) return host == p.host;
    // "*." + host: at least one character, then a dot, then the host.
    return host.size() > p.host.size() + 1 && host.ends_with(p.host) &&
           host[host.size() - p.host.size() - 1] == '.';
  });
}

bool AccessRules::window_admitted(std::string_view label) const {
  return std::ranges::any_of(m_window_patterns, [&](const std::string& p) { return glob_match(p, label); });
}

bool AccessRules::granted(std::string_view operation) const {
  return m_operations.contains(std::string(operation));
}

bool AccessRules::allows(std::string_view operation, std::string_view window_label,
                         std::string_view page_url) const {
  return granted(operation) && window_admitted(window_label) && page_admitted(page_url);
}

std::string AccessRules::refusal(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace tavrine::shell
