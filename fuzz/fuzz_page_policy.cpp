// The served-policy builder over arbitrary policy text, page text, hash lists
// and nonce sources (good and failing).
//
// Properties:
// - a page is delivered only if every nonce asked for was good: a failing
//   source or an unusable nonce (empty, or with a character that would break
//   out of a quoted source or an attribute) fails the delivery;
// - the served policy is one line and keeps every configured directive, in
//   order, with its sources in order in front of anything added; only
//   script-src and style-src may be added;
// - script-src and style-src gain exactly: 'self' unless they hold it, their
//   own nonces ('nonce-N', in the order made) and their own hashes (in list
//   order); every nonce made is in the page;
// - the page keeps no placeholder; with nothing to add, page and policy are
//   the configured ones (policy in normal form);
// - parse and format are stable: formatting a parsed policy twice changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assets.h"
#include "check.h"
#include "shell/page_policy.h"

namespace shell = tavrine::shell;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> hashes(FuzzedDataProvider& in) {
  std::vector<std::string> out;
  constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    std::string body = in.ConsumeRandomLengthString(44);
    for (char& c : body) c = kB64[static_cast<unsigned char>(c) % kB64.size()];
    out.push_back("'sha256-" + body + "'");
  }
  return out;
}

// A placeholder the fuzzer chooses: no digits (so no nonce can complete or
// break one) and not a part of the other placeholder.
std::string placeholder(FuzzedDataProvider& in, std::string_view fallback) {
  std::string p = in.ConsumeRandomLengthString(12);
  p.erase(std::remove_if(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }), p.end());
  return p.empty() ? std::string(fallback) : p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool real_placeholders = in.ConsumeBool();
  std::string script_ph(tavrine::assets::kScriptNoncePlaceholder), style_ph(tavrine::assets::kStyleNoncePlaceholder);
  if (!real_placeholders) {
    script_ph = placeholder(in, script_ph);
    style_ph = placeholder(in, style_ph);
    if (script_ph.find(style_ph) != std::string::npos || style_ph.find(script_ph) != std::string::npos) return 0;
  }
  const std::vector<std::string> script_hash_text = hashes(in), style_hash_text = hashes(in);
  const std::vector<std::string_view> script_hashes(script_hash_text.begin(), script_hash_text.end());
  const std::vector<std::string_view> style_hashes(style_hash_text.begin(), style_hash_text.end());

  // The nonce source: good numbers, except possibly one bad answer at `bad_at`.
  std::optional<size_t> bad_at;
  if (in.ConsumeBool()) bad_at = in.ConsumeIntegralInRange<size_t>(0, 8);
  const int bad_kind = in.ConsumeIntegralInRange(0, 4);
  static const char* kBadNonces[] = {"", "1' 'unsafe-eval", "1\" onload=\"x", "12 34"};
  std::vector<std::string> made;
  size_t asked = 0;
  shell::NonceSource source = [&]() -> std::expected<std::string, std::string> {
    if (bad_at && asked++ == *bad_at) {
      if (bad_kind == 0) return std::unexpected(std::string("no entropy"));
      return std::string(kBadNonces[bad_kind - 1]);
    }
    if (!bad_at) ++asked;
    made.push_back(std::to_string(7000000000000000000ull + made.size()));
    return made.back();
  };

  const bool text_first = in.ConsumeBool();
  std::string policy, page;
  if (text_first) {
    policy = in.ConsumeRandomLengthString(300);
    page = in.ConsumeRemainingBytesAsString();
  } else {
    page = in.ConsumeRandomLengthString(600);
    policy = in.ConsumeRemainingBytesAsString();
  }

  auto out = shell::apply_page_policy({policy, page, script_hashes, style_hashes, script_ph, style_ph}, source);
  const std::string detail = policy + " || " + page.substr(0, 200);

  if (bad_at && asked > *bad_at) {
    FUZZ_CHECK(!out.has_value(), detail);
    return 0;
  }
  FUZZ_CHECK(out.has_value(), detail);

  // One line, configured directives first and unchanged in front.
  FUZZ_CHECK(out->policy.find_first_of("\r\n") == std::string::npos, out->policy);
  const auto configured = shell::parse_policy(policy);
  const auto served = shell::parse_policy(out->policy);
  FUZZ_CHECK(shell::format_policy(served) == out->policy, out->policy);
  FUZZ_CHECK(shell::format_policy(shell::parse_policy(shell::format_policy(configured))) ==
                 shell::format_policy(configured),
             policy);
  FUZZ_CHECK(served.size() >= configured.size() && served.size() <= configured.size() + 2, out->policy);
  for (size_t i = 0; i < configured.size(); ++i) {
    FUZZ_CHECK(served[i].name == configured[i].name, out->policy);
    FUZZ_CHECK(std::equal(configured[i].sources.begin(), configured[i].sources.end(), served[i].sources.begin()),
               out->policy);
  }
  for (size_t i = configured.size(); i < served.size(); ++i)
    FUZZ_CHECK(served[i].name == "script-src" || served[i].name == "style-src", out->policy);

  // What each of the two directives gained: 'self' unless it had it, then its
  // nonces in the order made, then its hashes in list order. Script nonces are
  // made first, one per placeholder in the page.
  size_t script_count = 0;
  for (size_t at = 0; (at = page.find(script_ph, at)) != std::string::npos; at += script_ph.size()) ++script_count;
  FUZZ_CHECK(script_count <= made.size(), detail);
  const std::vector<std::string> script_nonces(made.begin(), made.begin() + script_count);
  const std::vector<std::string> style_nonces(made.begin() + script_count, made.end());
  std::vector<shell::PolicyDirective> expected = configured;
  for (const auto& [name, nonces, hash_list] :
       {std::tuple{"script-src", &script_nonces, &script_hash_text}, {"style-src", &style_nonces, &style_hash_text}}) {
    if (nonces->empty() && hash_list->empty()) continue;
    auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& d) { return lower(d.name) == name; });
    if (it == expected.end()) it = expected.insert(expected.end(), {name, {}});
    if (std::none_of(it->sources.begin(), it->sources.end(), [](const auto& s) { return lower(s) == "'self'"; }))
      it->sources.push_back("'self'");
    for (const auto& n : *nonces) it->sources.push_back("'nonce-" + n + "'");
    for (const auto& h : *hash_list) it->sources.push_back(h);
  }
  FUZZ_CHECK(served == expected, out->policy + " || expected " + shell::format_policy(expected));
  for (const auto& n : made) FUZZ_CHECK(out->page.find(n) != std::string::npos, n);
  FUZZ_CHECK(out->page.find(script_ph) == std::string::npos, out->page.substr(0, 300));
  FUZZ_CHECK(out->page.find(style_ph) == std::string::npos, out->page.substr(0, 300));
  if (made.empty() && script_hashes.empty() && style_hashes.empty()) {
    FUZZ_CHECK(out->page == page, page.substr(0, 300));
    FUZZ_CHECK(out->policy == shell::format_policy(configured), out->policy);
  }
  return 0;
}
