/*
 * Answers the web view's requests to the local origin from a built-in table of Brotli-compressed
 * assets. answer_local_request passes the URL through request_path (query, fragment and origin
 * removed, percent-decoded), resolve_asset_key (fallback candidates), brotli_decompress and
 * media_type_of. HTML pages also go through apply_page_policy, which produces the
 * Content-Security-Policy header and the page with nonces filled in. Every failure becomes a
 * plain-text 500 response. default_page_source takes the table, policy, origin and nonce generator
 * from the build configuration, and load_asset and page_hash_list read that same table directly.
 */
#include "shell/page_delivery.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "config.h"

namespace tavrine::shell {

// The configuration lets the delivery add the page's own sources to every
// directive; the code below always does.
static_assert(!config::kSuppressPolicyAdditions);

namespace {

using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;
using BrotliDecoderPtr = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// Returns -1 for any character that is not a hexadecimal digit, which percent_decode uses to keep
// a malformed escape as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

// True when `bytes`, after leading white space, start with `pattern` (ASCII
// case-insensitive) followed by a blank or ">" -- how HTML is recognised by
// its first tag.
bool starts_with_tag(std::string_view bytes, std::string_view pattern) {
  auto start = bytes.find_first_not_of("\t\n\f\r ");
  if (start == std::string_view::npos) return false;
  bytes.remove_prefix(start);
  // `<=` makes sure one byte remains after the pattern for the ' ' or '>' test. Only the input is
  // uppercased, so each pattern must already be uppercase.
  if (bytes.size() <= pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (g_ascii_toupper(bytes[i]) != pattern[i]) return false;
  }
  return bytes[pattern.size()] == ' ' || bytes[pattern.size()] == '>';
}

// Linear search by exact key; the pointer refers into the table and stays valid as long as the
// table does.
const assets::Asset* find_in(std::span<const assets::Asset> table, std::string_view key) {
  auto it = std::find_if(table.begin(), table.end(), [&](const assets::Asset& a) { return a.key == key; });
  return it == table.end() ? nullptr : &*it;
}

LocalResponse server_error(std::string text) {
  return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Each byte that does not start a valid sequence becomes U+FFFD; GLib also
  // counts a NUL byte as invalid, so the result is one C string.
  GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), &g_free);
  return std::string(valid.get());
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    // "a%2Fb" decodes to "a/b", while "%zz" and a trailing "%4" are copied as they stand.
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Decoded bytes can be any value, so "%FF" ends up as U+FFFD.
  return to_valid_utf8(bytes);
}

// A URL outside the local origin leaves the path empty and so asks for "index.html". Example:
// origin + "/docs/?x=1" cuts to "/docs/", loses the trailing slash, and returns "docs".
std::string request_path(std::string_view url, std::string_view local_origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.starts_with(local_origin)) path = url.substr(local_origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::optional<std::string> resolve_asset_key(std::string_view path,
                                             const std::function<bool(std::string_view)>& exists) {
  // Table keys begin with '/', so each candidate gets one. For "docs" the tries are "/docs",
  // "/docs.html", "/docs/index.html", then "/index.html", so an unknown path falls back to the
  // index page.
  auto key = [](std::string text) { return text.starts_with('/') ? text : "/" + text; };
  const std::array candidates = {key(std::string(path)), key(std::string(path) + ".html"),
                                 key(std::string(path) + "/index.html"), key("index.html")};
  for (const auto& candidate : candidates) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string media_type_of(std::string_view bytes, std::string_view path) {
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Content is sniffed before the extension is checked, so a body that opens with an HTML tag is
  // text/html whatever its name.
  if (std::any_of(kHtmlTags.begin(), kHtmlTags.end(), [&](auto tag) { return starts_with_tag(bytes, tag); })) {
    return "text/html";
  }
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Magic, 7> kMagic = {{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {"wOF2", "font/woff2"},
      {"%PDF-", "application/pdf"},
  }};
  for (const auto& m : kMagic) {
    if (bytes.starts_with(m.prefix)) return std::string(m.type);
  }
  // The size test keeps substr(8, 4) in range; the tag sits at offset 8 of the container.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";

  static constexpr std::array<Magic, 9> kByExtension = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& m : kByExtension) {
    // `path` is the request path, not the resolved key, so "docs" served from "/docs.html" depends
    // on content sniffing.
    if (ends_with_nocase(path, m.prefix)) return std::string(m.type);
  }
  return "application/octet-stream";
}

// Decodes in 16 KiB rounds, keeping whatever each round produced before looking at the result. All
// input is given at once, so a request for more input means the stream is truncated.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderPtr state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("cannot create a Brotli decoder"));
  std::string out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  for (;;) {
    std::uint8_t buf[16384];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(std::string("trailing bytes after the Brotli stream"));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(std::string("truncated Brotli stream"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("Brotli: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

const PageSource& default_page_source() {
  // A function-local static, built once on first use.
  static const PageSource source{assets::kAssets, config::kSecurityPolicy, config::kLocalOrigin,
                                 &random_style_nonce};
  return source;
}

LocalResponse answer_local_request(std::string_view url, std::string_view window_origin) {
  return answer_local_request(url, window_origin, default_page_source());
}

LocalResponse answer_local_request(std::string_view url, std::string_view window_origin,
                                   const PageSource& source) {
  const std::string path = request_path(url, source.local_origin);
  auto key = resolve_asset_key(path, [&](std::string_view k) { return find_in(source.table, k) != nullptr; });
  // Falling back to "/index.html" means this error only occurs when the table has no index page.
  if (!key) return server_error("asset not found: " + path);
  // This lookup cannot fail: resolve_asset_key returns only keys the same lookup found.
  const assets::Asset& asset = *find_in(source.table, *key);

  auto content = brotli_decompress(asset.brotli);
  if (!content) return server_error("cannot read asset " + *key + ": " + content.error());

  LocalResponse response;
  response.headers.emplace_back("Content-Type", media_type_of(*content, path));
  // The policy depends on the resolved key, so "docs" served from "/docs.html" still gets the
  // header and nonces.
  if (key->ends_with(".html")) {
    const std::string page = to_valid_utf8(*content);
    auto policed = apply_page_policy({source.policy, page, asset.script_hashes, asset.style_hashes,
                                      assets::kScriptNoncePlaceholder, assets::kStyleNoncePlaceholder},
                                     source.next_nonce);
    if (!policed) return server_error("cannot deliver " + *key + ": " + policed.error());
    response.headers.emplace_back("Content-Security-Policy", std::move(policed->policy));
    response.body = std::move(policed->page);
  } else {
    response.body = std::move(*content);
  }
  // Added to every successful response; 500 responses carry only Content-Type.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  return response;
}

// `key` must match a table key exactly, leading '/' included. An asset that fails to decompress
// gives nullopt, the same as a missing one.
std::optional<std::string> load_asset(std::string_view key) {
  const auto* asset = find_in(assets::kAssets, key);
  if (!asset) return std::nullopt;
  auto content = brotli_decompress(asset->brotli);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::span<const std::string_view> page_hash_list(std::string_view key) {
  const auto* asset = find_in(assets::kAssets, key);
  // Only script hashes are returned. The span points into the table, and it is empty for an
  // unknown key.
  return asset ? asset->script_hashes : std::span<const std::string_view>{};
}

}  // namespace tavrine::shell
