// Answers requests under the local origin with the embedded login page.
//
// Every address under the local origin ends at some entry of the asset table
// (the login page is the last fallback). Each delivery decompresses the page,
// puts a fresh style nonce in place of each placeholder and sends the served
// policy: the configured policy plus the page's script hash and those nonces.
//
// If the system's random source fails, the request is answered with status 500
// and no page: a page with a guessable nonce, or with no nonce (which would let
// 'unsafe-inline' admit style attributes again), is never served.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.h"
#include "shell/page_policy.h"

namespace tavrine::shell {

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `window_origin` is the origin of the requesting window's start address.
LocalResponse answer_local_request(std::string_view url, std::string_view window_origin);

// What a delivery draws on; the default is the compiled-in table, the
// configured policy and the system's random source.
struct PageSource {
  std::span<const assets::Asset> table;
  std::string_view policy;
  std::string_view local_origin;  // scheme "://localhost"
  NonceSource next_nonce;
};
const PageSource& default_page_source();

LocalResponse answer_local_request(std::string_view url, std::string_view window_origin,
                                   const PageSource& source);

// The decoded path of a request: query and fragment cut off, the local origin
// and one trailing "/" removed, percent-decoded, then "index.html" for an
// empty path or one leading "/" removed.
std::string request_path(std::string_view url, std::string_view local_origin);

// The asset key for a decoded path: the path itself, then path + ".html",
// path + "/index.html", "index.html" -- each with a leading "/". Nothing if none exists.
std::optional<std::string> resolve_asset_key(std::string_view path,
                                             const std::function<bool(std::string_view)>& exists);

// "%XX" escapes become bytes (a "%" without two hex digits stays as it is);
// the result is made valid UTF-8, bad sequences becoming U+FFFD.
std::string percent_decode(std::string_view text);
std::string to_valid_utf8(std::string_view bytes);

// The media type of content, from its leading bytes; the path's extension
// only when the bytes say nothing.
std::string media_type_of(std::string_view bytes, std::string_view path);

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data);

// Lookups in the compiled-in table.
std::optional<std::string> load_asset(std::string_view key);
std::span<const std::string_view> page_hash_list(std::string_view key);

}  // namespace tavrine::shell
