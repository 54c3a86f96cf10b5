// Which pages, in which windows, may call which operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavrine::shell {

enum class PageKind { Local, Remote };

// A parsed remote page pattern of the form https://HOST/* or https://*.HOST/*.
struct PagePattern {
  std::string host;  // without the "*." prefix
  bool subdomains = false;
};

class AccessRules {
 public:
  AccessRules(std::vector<std::string> window_patterns, bool local_pages,
              std::vector<PagePattern> remote_pages, std::vector<std::string> operations,
              std::string local_scheme);

  // The rules compiled into this build.
  static AccessRules from_config();

  // The page kind and, for a remote page, whether any page pattern admits it.
  PageKind page_kind(std::string_view page_url) const;
  bool page_admitted(std::string_view page_url) const;
  bool window_admitted(std::string_view label) const;
  bool granted(std::string_view operation) const;

  // The whole decision for one call.
  bool allows(std::string_view operation, std::string_view window_label,
              std::string_view page_url) const;

  static std::string refusal(std::string_view operation);

 private:
  std::vector<std::string> m_window_patterns;
  bool m_local_pages;
  std::vector<PagePattern> m_remote_pages;
  std::unordered_set<std::string> m_operations;
  std::string m_local_scheme;
};

// Matches a label against a pattern in which "*" stands for any run of
// characters, the empty run included.
bool glob_match(std::string_view pattern, std::string_view text);

// Parses "https://HOST/*" or "https://*.HOST/*"; nullopt for anything else.
std::optional<PagePattern> parse_page_pattern(std::string_view pattern);

}  // namespace tavrine::shell
