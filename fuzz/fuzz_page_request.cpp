// Requests under the local origin: address lookup, percent-decoding and the
// whole answer, with the compiled-in asset table and policy.
//
// Properties:
// - percent-decoding always gives valid UTF-8 without NUL bytes; it leaves text
//   without "%" that is already valid and NUL-free unchanged, and undoes
//   percent-encoding of every byte;
// - the decoded request path is valid UTF-8 without NUL bytes;
// - a found asset key is one that exists and begins with "/";
// - every address, whatever it holds, is answered with status 200 and the
//   login page, "text/html", the served policy and the window's origin;
//   no header value holds a line break;
// - every style nonce of a delivery is in the policy's style-src and in the
//   page, the page keeps no placeholder, and the policy carries no script nonce.
#include <glib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "assets.h"
#include "check.h"
#include "config.h"
#include "shell/page_delivery.h"
#include "shell/page_policy.h"

namespace shell = tavrine::shell;

namespace {

bool valid_text(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) &&
         s.find('\0') == std::string_view::npos;
}

std::string percent_encode_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

const std::string* header(const shell::LocalResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return &v;
  return nullptr;
}

struct Delivery {
  shell::LocalResponse response;
  std::vector<std::string> nonces;
};

Delivery deliver(std::string_view url, std::string_view window_origin) {
  Delivery d;
  uint64_t next = 9000000000000000000ull;
  shell::PageSource source = shell::default_page_source();
  source.next_nonce = [&]() -> std::expected<std::string, std::string> {
    d.nonces.push_back(std::to_string(next++));
    return d.nonces.back();
  };
  d.response = shell::answer_local_request(url, window_origin, source);
  return d;
}

void check_delivery(std::string_view url) {
  const std::string origin(tavrine::config::kLocalOrigin);
  const Delivery d = deliver(url, origin);
  const std::string detail(url.substr(0, 300));
  FUZZ_CHECK(d.response.status == 200, detail);
  const std::string* type = header(d.response, "Content-Type");
  const std::string* csp = header(d.response, "Content-Security-Policy");
  const std::string* allow = header(d.response, "Access-Control-Allow-Origin");
  FUZZ_CHECK(type && *type == "text/html", detail);
  FUZZ_CHECK(csp && allow && *allow == origin, detail);
  for (const auto& [name, value] : d.response.headers)
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, name + ": " + value);

  FUZZ_CHECK(!d.nonces.empty(), detail);
  std::string style_src;
  for (const auto& directive : shell::parse_policy(*csp)) {
    if (directive.name == "style-src")
      for (const auto& s : directive.sources) style_src += s + " ";
  }
  for (const auto& nonce : d.nonces) {
    FUZZ_CHECK(style_src.find("'nonce-" + nonce + "'") != std::string::npos, *csp);
    FUZZ_CHECK(d.response.body.find("nonce=\"" + nonce + "\"") != std::string::npos, nonce);
  }
  FUZZ_CHECK(d.response.body.find(tavrine::assets::kStyleNoncePlaceholder) == std::string::npos, detail);
  std::string script_src;
  for (const auto& directive : shell::parse_policy(*csp))
    if (directive.name == "script-src")
      for (const auto& s : directive.sources) script_src += s + " ";
  FUZZ_CHECK(script_src.find("'nonce-") == std::string::npos, *csp);

  // Whatever was asked for, it is the login page, byte for byte.
  static const Delivery login = deliver(origin + "/index.html", origin);
  FUZZ_CHECK(d.response.body == login.response.body && *csp == *header(login.response, "Content-Security-Policy"),
             detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string origin(tavrine::config::kLocalOrigin);

  switch (mode) {
    case 0: {
      const std::string decoded = shell::percent_decode(text);
      FUZZ_CHECK(valid_text(decoded), text);
      if (text.find('%') == std::string::npos && valid_text(text)) FUZZ_CHECK(decoded == text, text);
      if (valid_text(text)) FUZZ_CHECK(shell::percent_decode(percent_encode_all(text)) == text, text);
      break;
    }
    case 1: {
      for (const std::string& url : {text, origin + text, origin + "/" + text}) {
        const std::string path = shell::request_path(url, origin);
        FUZZ_CHECK(valid_text(path), url);
        // A small table that the fuzzed path can reach: the path itself exists
        // when it is short, so every candidate order is exercised.
        const std::set<std::string, std::less<>> table = {"/index.html", "/" + path.substr(0, 3) + ".html"};
        auto key = shell::resolve_asset_key(path, [&](std::string_view k) { return table.contains(k); });
        FUZZ_CHECK(key && key->starts_with('/') && table.contains(*key), url);
      }
      break;
    }
    default:
      check_delivery(mode == 2 ? origin + text : text);
      break;
  }
  return 0;
}
