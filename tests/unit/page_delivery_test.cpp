// Delivery of the embedded login page: which address gets which asset, the
// served policy, the per-delivery style nonce, and the recorded script hash
// checked against an independent SHA-256 tool.
#include "shell/page_delivery.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

#include "assets.h"
#include "config.h"

namespace tavrine::shell {
namespace {

const std::string kOrigin(config::kLocalOrigin);
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Returns the named header's value, or an empty string if the header is absent, so has_header is
// needed to tell an absent header from an empty one. A header sent more than once fails the test,
// and the last value wins.
std::string header(const LocalResponse& r, std::string_view name) {
  std::string found;
  int count = 0;
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      found = v;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name << " sent twice";
  return found;
}

bool has_header(const LocalResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    // Names are compared exactly, so case matters.
    if (k == name) return true;
  }
  return false;
}

// The nonce on the page's style element, as delivered.
std::string style_element_nonce(const std::string& page) {
  std::smatch m;
  // If no style element with a nonce attribute is found, the test fails and an empty nonce is
  // returned.
  EXPECT_TRUE(std::regex_search(page, m, std::regex("<style nonce=\"([^\"]*)\">")));
  return m.size() > 1 ? m[1].str() : std::string();
}

// Maps each directive name to its sources joined by single spaces, and fails the test if a name
// repeats. Comparing the resulting map therefore checks names and sources but not directive order.
std::map<std::string, std::string> directives_of(const std::string& policy) {
  std::map<std::string, std::string> out;
  for (const auto& d : parse_policy(policy)) {
    std::string sources;
    for (const auto& s : d.sources) sources += (sources.empty() ? "" : " ") + s;
    EXPECT_FALSE(out.contains(d.name)) << d.name << " twice";
    out[d.name] = sources;
  }
  return out;
}

std::string stored_page() {
  // This is the page as stored, still holding the style-nonce placeholder.
  auto page = load_asset("/index.html");
  EXPECT_TRUE(page.has_value());
  return page.value_or("");
}

// Returns the command's stdout only, and fails the test on a non-zero exit.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(RequestPath, CutsDecodesAndDefaults) {
  struct Case {
    std::string url;
    std::string path;
  };
  // The query and fragment are cut (whichever comes first), one leading and any trailing slash are
  // dropped, and %XX escapes are decoded in either hex case. An empty path defaults to index.html.
  // For "/x%C3%28", %C3 starts a two-byte sequence but 0x28 is not a continuation byte, so %C3
  // becomes U+FFFD and "(" stays.
  const Case cases[] = {
      {"", "index.html"},
      {kOrigin, "index.html"},
      {kOrigin + "/", "index.html"},
      {kOrigin + "/index.html", "index.html"},
      {kOrigin + "/index.html?x=1#top", "index.html"},
      {kOrigin + "/index.html#a?b", "index.html"},
      {kOrigin + "/index", "index"},
      {kOrigin + "/index%2Ehtml", "index.html"},
      {kOrigin + "/index%2ehtml", "index.html"},
      {kOrigin + "/favicon.ico", "favicon.ico"},
      {kOrigin + "/docs/", "docs"},
      {kOrigin + "//twice", "/twice"},
      {kOrigin + "/a%20b", "a b"},
      {kOrigin + "/a%2", "a%2"},     // an incomplete escape stays as written
      {kOrigin + "/a%zz", "a%zz"},   // so does one without hex digits
      {kOrigin + "/%FF", kReplacement},
      {kOrigin + "/x%C3%28", "x" + kReplacement + "("},
      {kOrigin + "/%E2%82%AC", "\xE2\x82\xAC"},  // a valid sequence is kept
      {"https://elsewhere.example/index.html", "index.html"},  // not ours: empty path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_path(c.url, kOrigin), c.path) << c.url;
  }
}

TEST(ResolveAssetKey, TriesTheFallbacksInOrder) {
  // Only keys in this set count as existing.
  const std::set<std::string, std::less<>> table = {"/index.html", "/about.html", "/about/index.html",
                                                    "/docs/index.html", "/data.json"};
  auto exists = [&](std::string_view key) { return table.contains(key); };
  struct Case {
    std::string path;
    std::string key;
  };
  // The lookup tries "/" + path, then "/" + path + ".html", then "/" + path + "/index.html", and
  // otherwise falls back to "/index.html". "index" resolves through the ".html" step, and "/twice"
  // gives "//twice", which misses every form and takes the fallback.
  const Case cases[] = {
      {"index.html", "/index.html"},   {"index", "/index.html"},
      {"about", "/about.html"},        // ".html" comes before "/index.html"
      {"docs", "/docs/index.html"},    {"data.json", "/data.json"},
      {"favicon.ico", "/index.html"},  {"/twice", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset_key(c.path, exists), c.key) << c.path;
  }
  // When no key exists at all, not even the fallback, nothing resolves.
  EXPECT_EQ(resolve_asset_key("x", [](std::string_view) { return false; }), std::nullopt);
}

TEST(PageDelivery, EveryLocalAddressGetsTheLoginPage) {
  const std::string stored = stored_page();
  // This precondition keeps the body comparison below from passing without a nonce ever being
  // inserted.
  ASSERT_NE(stored.find(assets::kStyleNoncePlaceholder), std::string::npos);
  // Images, unknown names and undecodable escapes all fall back to the login page.
  const std::string urls[] = {"",
                              kOrigin,
                              kOrigin + "/",
                              kOrigin + "/index.html",
                              kOrigin + "/index.html?x=1#top",
                              kOrigin + "/index",
                              kOrigin + "/index%2Ehtml",
                              kOrigin + "/favicon.ico",
                              kOrigin + "/icons/32x32.png",
                              kOrigin + "/%FF%FE.html"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = answer_local_request(url, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
    EXPECT_FALSE(header(r, "Content-Security-Policy").empty());
    // The body is the stored page with only the nonce put in.
    const std::string nonce = style_element_nonce(r.body);
    std::string expected = stored;
    // The expected body is the stored page with its one placeholder replaced by the nonce read
    // from the response, so the nonce is the only difference allowed.
    expected.replace(expected.find(assets::kStyleNoncePlaceholder), assets::kStyleNoncePlaceholder.size(), nonce);
    EXPECT_EQ(r.body, expected);
  }
}

TEST(PageDelivery, AllowOriginIsTheWindowsOrigin) {
  // The allowed origin is whatever origin is passed in, not the local origin constant.
  auto r = answer_local_request(kOrigin + "/index.html", "https://other.example");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "https://other.example");
}

TEST(PageDelivery, ServedPolicyOfTheLoginPage) {
  auto r = answer_local_request(kOrigin + "/index.html", kOrigin);
  const std::string policy = header(r, "Content-Security-Policy");
  const std::string nonce = style_element_nonce(r.body);
  const auto hashes = page_hash_list("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  const std::string host(config::kServiceHost), fonts(config::kFontHost);

  // These checks rule out an empty directive and a trailing separator.
  EXPECT_EQ(policy.find("; ;"), std::string::npos);
  EXPECT_FALSE(policy.ends_with(";"));
  // Script sources add the one recorded hash and style sources add this delivery's nonce. The
  // service host and its subdomains are allowed over https, and for connect-src also over wss.
  const std::map<std::string, std::string> expected = {
      {"default-src", "'self'"},
      {"script-src", "'self' 'unsafe-inline' " + std::string(hashes[0])},
      {"style-src", "'self' 'unsafe-inline' 'nonce-" + nonce + "'"},
      {"connect-src", "'self' https://" + host + " https://*." + host + " wss://" + host + " wss://*." + host},
      {"img-src", "'self' https://" + host + " https://*." + host + " data: blob:"},
      {"font-src", "'self' https://" + fonts},
      {"media-src", "'self' blob:"},
  };
  EXPECT_EQ(directives_of(policy), expected) << policy;
  // Equal first and last positions mean at most one nonce source appears in the policy.
  EXPECT_EQ(policy.find("'nonce-"), policy.rfind("'nonce-")) << "only the one style nonce";
  EXPECT_EQ(std::string(hashes[0]).find("'sha256-"), 0u);
}

TEST(PageDelivery, EachDeliveryHasItsOwnStyleNonce) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = answer_local_request(kOrigin + "/index.html", kOrigin);
    const std::string nonce = style_element_nonce(r.body);
    // Each response's policy must carry the same nonce as its own body.
    EXPECT_NE(header(r, "Content-Security-Policy").find("'nonce-" + nonce + "'"), std::string::npos);
    // An unsigned 64-bit number in decimal without leading zeros.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(nonce.data(), nonce.data() + nonce.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == nonce.data() + nonce.size()) << nonce;
    // The round trip rejects leading zeros, which to_string would not reproduce.
    EXPECT_EQ(std::to_string(value), nonce);
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(PageDelivery, BrandLineAndHelpNameTheServiceHost) {
  const std::string host(config::kServiceHost);
  // The host is split at its last dot, matching how the build tool fills the head and TLD
  // placeholders.
  const auto dot = host.rfind('.');
  const std::string page = answer_local_request(kOrigin, kOrigin).body;
  EXPECT_NE(page.find("<div class=\"brand\">" + host.substr(0, dot) + "<span class=\"accent\">" +
                      host.substr(dot) + "</span></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<br>Find it in Settings on " + host + ".</p>"), std::string::npos);
  EXPECT_EQ(page.find("__TAVRINE_"), std::string::npos) << "a placeholder was left in the page";
}

// The hash recorded at build time against one computed here by openssl, on
// the script text exactly as delivered.
TEST(PageDelivery, RecordedScriptHashMatchesOpenssl) {
  const std::string page = answer_local_request(kOrigin, kOrigin).body;
  const auto open = page.find("<script>");
  const auto close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // Searching for "<script" from one past the opening tag would find any second script element.
  ASSERT_EQ(page.find("<script", open + 1), std::string::npos) << "one script only";
  // 8 is the length of "<script>", so script is exactly the text between the tags.
  const std::string script = page.substr(open + 8, close - open - 8);

  const auto path = std::filesystem::temp_directory_path() / ("tavrine-script-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << script;
  // openssl writes the raw 32-byte digest, and base64 turns it into text followed by a newline,
  // which is stripped below.
  std::string digest = run("openssl dgst -sha256 -binary '" + path.string() + "' | base64");
  std::filesystem::remove(path);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  // Base64 of 32 bytes is 44 characters, ending in one "=" of padding.
  ASSERT_EQ(digest.size(), 44u) << digest;

  const auto hashes = page_hash_list("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + digest + "'");
}

// A hand-made table: a JSON asset and nothing else.
constexpr std::uint8_t kJsonBrotli[] = {11, 3, 128, 123, 34, 97, 34, 58, 49, 125, 3};  // {"a":1}
// Used as the stored /index.html in the corrupt case, where decoding must fail and produce a 500.
constexpr std::uint8_t kCorrupt[] = {27, 61, 0, 248, 1, 2, 3};

TEST(PageDelivery, NonPageAssetIsSentAsStoredWithoutPolicy) {
  const std::array table = {assets::Asset{"/data.json", kJsonBrotli, {}, {}}};
  // PageSource bundles the asset table, the configured policy, the origin and the nonce source.
  // The nonce source here is never needed, because the JSON asset has no placeholder.
  PageSource source{table, config::kSecurityPolicy, kOrigin, [] { return std::expected<std::string, std::string>("1"); }};
  auto r = answer_local_request(kOrigin + "/data.json", kOrigin, source);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}");
  // JSON bytes have no recognised signature, so the type comes from the ".json" extension.
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_FALSE(has_header(r, "Content-Security-Policy"));
}

TEST(PageDelivery, ServerErrorWhenNothingCanBeServed) {
  const std::array corrupt = {assets::Asset{"/index.html", kCorrupt, {}, {}}};
  auto ok_nonce = [] { return std::expected<std::string, std::string>("7"); };
  auto no_random = [] { return std::expected<std::string, std::string>(std::unexpected("getrandom: ENOSYS")); };
  struct Case {
    const char* name;
    PageSource source;
    std::string url;
    std::string body_has;
  };
  // The three ways to fail are an empty table (not even the fallback exists), bytes that do not
  // decode, and a failing nonce source. The body names the missing path, the asset key, or the
  // nonce source's own error text respectively.
  const Case cases[] = {
      {"empty table", {{}, config::kSecurityPolicy, kOrigin, ok_nonce}, kOrigin + "/favicon.ico",
       "asset not found: favicon.ico"},
      {"corrupt bytes", {corrupt, config::kSecurityPolicy, kOrigin, ok_nonce}, kOrigin, "/index.html"},
      // The real page needs a nonce; without randomness it is not served at all.
      {"random source fails", {assets::kAssets, config::kSecurityPolicy, kOrigin, no_random}, kOrigin,
       "getrandom: ENOSYS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_local_request(c.url, kOrigin, c.source);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    // A failure body is plain text and never contains the page.
    EXPECT_EQ(r.body.find("<html"), std::string::npos);
    EXPECT_FALSE(has_header(r, "Content-Security-Policy"));
  }
}

TEST(MediaType, FromBytesFirstThenExtension) {
  struct Case {
    std::string bytes;
    std::string path;
    std::string type;
  };
  // Signatures win over the extension: an HTML doctype or html tag after leading whitespace in any
  // case, the PNG signature, and the ICO header. Otherwise the extension decides, in any case, as
  // "app.JS" shows, and unknown input gives application/octet-stream.
  const Case cases[] = {
      {"<!DOCTYPE html>\n<html>", "favicon.ico", "text/html"},
      {"\n  <html lang=en>", "x.png", "text/html"},
      {"<!doctype HTML>", "", "text/html"},
      {"\x89PNG\r\n\x1a\n....", "page.html", "image/png"},
      {std::string("\0\0\1\0\1\0", 6), "", "image/x-icon"},
      {"body { color: red }", "style.css", "text/css"},
      {"let x = 1;", "app.JS", "text/javascript"},
      {"{\"a\":1}", "data.json", "application/json"},
      {"<htmlx>", "file", "application/octet-stream"},  // not a tag: nothing told
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_of(c.bytes, c.path), c.type) << c.bytes << " / " << c.path;
  }
}

}  // namespace
}  // namespace tavrine::shell
