// The access decision over arbitrary operation names, window labels and page
// addresses, with the rules compiled into the application.
//
// Properties:
// - a remote page is admitted only over https, on the default port, with a
//   host that is the service host or ends in "." + the service host -- the
//   host taken the way the web engine's URL parser takes it (last "@" of the
//   authority, slashes and backslashes after the scheme skipped);
// - every address built from admitted parts in the engine's normal form is
//   admitted, and every one built with a wrong scheme, port or host is not;
// - a window is admitted exactly for "main", "login-..." and "overlay-...";
// - an operation is granted exactly when the compiled table lists it;
// - the whole decision is the conjunction of the three;
// - the label matcher agrees with a plain dynamic-programming matcher.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"
#include "shell/access_rules.h"

using tavrine::shell::AccessRules;
using tavrine::shell::PageKind;

namespace {

const AccessRules& rules() {
  static const AccessRules r = AccessRules::from_config();
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool service_host_or_subdomain(std::string_view host) {
  const std::string_view service = tavrine::config::kServiceHost;
  if (host == service) return true;
  return host.size() > service.size() + 1 && host.ends_with(service) &&
         host[host.size() - service.size() - 1] == '.';
}

// What the engine would take as scheme, host and port of `url`, reduced to
// the one question: may a page at this address be admitted as remote?
bool engine_sees_service_over_https(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || lower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return false;
  std::string_view host = authority, port;
  if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  while (port.starts_with('0')) port.remove_prefix(1);
  if (!port.empty() && port != "443") return false;
  return service_host_or_subdomain(lower(percent_decoded(host)));
}

// A local page: the local scheme, or no scheme at all (relative to the start address).
bool could_be_local(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.find_first_of("/?#") < colon) return true;
  return lower(url.substr(0, colon)) == tavrine::config::kLocalScheme;
}

bool label_oracle(std::string_view label) {
  return label == "main" || label.starts_with("login-") || label.starts_with("overlay-");
}

bool granted_oracle(std::string_view op) {
  const auto& ops = tavrine::config::kGrantedOperations;
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool glob_reference(std::string_view p, std::string_view t) {
  // m[i][j]: p[i..] matches t[j..]
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
  m[p.size()][t.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = t.size() + 1; j-- > 0;) {
      if (p[i] == '*')
        m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
      else
        m[i][j] = j < t.size() && p[i] == t[j] && m[i + 1][j + 1];
    }
  }
  return m[0][0];
}

std::string safe_text(FuzzedDataProvider& in, size_t max, std::string_view alphabet) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return s;
}

// Builds an address from parts whose verdict is known, in the form the web
// engine reports addresses (lower-case scheme and host, no default port).
void check_built_address(FuzzedDataProvider& in) {
  const std::string service(tavrine::config::kServiceHost);
  bool ok = true;

  static const std::pair<const char*, bool> kSchemes[] = {
      {"https://", true}, {"http://", false}, {"wss://", false}, {"ftp://", false}, {"file://", false}};
  const auto& scheme = kSchemes[in.ConsumeIntegralInRange<size_t>(0, std::size(kSchemes) - 1)];
  ok &= scheme.second;

  static const char* kUserinfo[] = {"", "user@", "user:pw@", "evil.test@", "a%40b@"};
  const std::string userinfo = kUserinfo[in.ConsumeIntegralInRange<size_t>(0, std::size(kUserinfo) - 1)];

  std::string host;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      host = service;
      break;
    case 1: {  // one to three labels in front of the service host
      const int labels = in.ConsumeIntegralInRange(1, 3);
      for (int i = 0; i < labels; ++i) {
        std::string label = safe_text(in, 12, "abcdefghijklmnopqrstuvwxyz0123456789");
        host += (label.empty() ? "a" : label) + ".";
      }
      host += service;
      break;
    }
    case 2:  // the service host's text without a dot in front
      host = safe_text(in, 8, "abcdefghijklmnopqrstuvwxyz") + "x" + service;
      ok = false;
      break;
    case 3:  // the service host as a label of another host
      host = service + "." + safe_text(in, 8, "abcdefghijklmnopqrstuvwxyz") + "x.test";
      ok = false;
      break;
    case 4:
      host = "evil.test";
      ok = false;
      break;
    default:  // a suffix of the service host
      host = service.substr(in.ConsumeIntegralInRange<size_t>(1, service.size() - 1));
      ok = false;
      break;
  }

  static const std::pair<const char*, bool> kPorts[] = {{"", true}, {":8443", false}, {":80", false}, {":444", false}};
  const auto& port = kPorts[in.ConsumeIntegralInRange<size_t>(0, std::size(kPorts) - 1)];
  ok &= port.second;

  // Path, query and fragment with every character the engine leaves unencoded
  // in each of them (a "%" that starts no escape included); they never matter.
  constexpr std::string_view kUrlChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/%|^[]";
  std::string url = scheme.first + userinfo + host + port.first + "/" + safe_text(in, 40, kUrlChars);
  if (in.ConsumeBool()) url += "?" + safe_text(in, 40, std::string(kUrlChars) + "?`{}\\");
  if (in.ConsumeBool()) url += "#" + safe_text(in, 40, std::string(kUrlChars) + "?#`{}\\'");

  // User info does not change the host, but the engine never shows a page
  // whose host name holds a character the parser rejects; ours has none.
  FUZZ_CHECK(rules().page_admitted(url) == ok, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 2);
  if (mode == 0) {
    check_built_address(in);
    return 0;
  }
  if (mode == 1) {
    const std::string pattern = in.ConsumeRandomLengthString(48);
    const std::string text = in.ConsumeRandomLengthString(48);
    FUZZ_CHECK(tavrine::shell::glob_match(pattern, text) == glob_reference(pattern, text), pattern + " | " + text);
    return 0;
  }

  const std::string op = in.ConsumeRandomLengthString(64);
  const std::string label = in.ConsumeRandomLengthString(64);
  const std::string url = in.ConsumeRemainingBytesAsString();
  const AccessRules& r = rules();

  const bool window = r.window_admitted(label);
  const bool granted = r.granted(op);
  const bool page = r.page_admitted(url);
  FUZZ_CHECK(window == label_oracle(label), label);
  FUZZ_CHECK(granted == granted_oracle(op), op);
  FUZZ_CHECK(r.allows(op, label, url) == (granted && window && page), op + " | " + label + " | " + url);
  if (page) {
    if (r.page_kind(url) == PageKind::Local)
      FUZZ_CHECK(could_be_local(url), url);
    else
      FUZZ_CHECK(engine_sees_service_over_https(url), url);
  }
  return 0;
}
