#!/usr/bin/env python3
"""Embeds the login page into C++: Brotli-compressed bytes plus its CSP hash list.

Run by CMake at build time. The page is delivered under a policy that admits
inline script only by hash and inline style only by a per-delivery nonce, so a
page that could not work under that policy (a second inline script, an inline
event handler, a style attribute, a script-nonce placeholder) stops the build
here with a message, instead of failing silently in the web view.

The service host is filled in before hashing, so the embedded page, its brand
line and the recorded script hash all belong to the same build.

Usage: gen_assets.py --page-dir DIR --service-url URL --out-header H --out-source CPP
"""
import argparse
import base64
import hashlib
import html.parser
import re
import sys
from urllib.parse import urlsplit

import brotli

# Replaced at every delivery (the style nonce) or never allowed (the script
# nonce: the one inline script is admitted by its hash).
STYLE_NONCE_PLACEHOLDER = "__TAVRINE_STYLE_NONCE__"
SCRIPT_NONCE_PLACEHOLDER = "__TAVRINE_SCRIPT_NONCE__"

# Replaced here, at build time, from the service base address.
HOST_PLACEHOLDERS = ("__TAVRINE_SERVICE_HOST__", "__TAVRINE_SERVICE_HOST_HEAD__", "__TAVRINE_SERVICE_HOST_TLD__")

PAGE_KEY = "/index.html"


class PageError(Exception):
    pass


def service_host(url):
    parts = urlsplit(url)
    host = parts.hostname or ""
    # The host lands in HTML text; only a plain lower-case DNS name can do so unescaped.
    if (parts.scheme != "https" or parts.netloc != host or parts.path or parts.query or parts.fragment
            or not re.fullmatch(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+", host)):
        raise PageError(f"--service-url {url!r} must be https://HOST with a lower-case dotted host name")
    return host


def fill_service_host(text, host):
    head, _, tld = host.rpartition(".")
    for placeholder, value in zip(HOST_PLACEHOLDERS, (host, head, "." + tld)):
        text = text.replace(placeholder, value)
    return text


class PageScanner(html.parser.HTMLParser):
    """Finds inline scripts (as exact source ranges) and attributes the policy would block."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text = text
        line_starts = [0]
        for i, ch in enumerate(text):
            if ch == "\n":
                line_starts.append(i + 1)
        self.line_starts = line_starts
        self.inline_scripts = []  # (start, end) offsets of the text between the tags
        self.style_nonces = []
        self.problems = []
        self._script_start = None

    def source_offset(self):
        line, col = self.getpos()
        return self.line_starts[line - 1] + col

    def handle_starttag(self, tag, attrs):
        self._check_attrs(tag, attrs)
        if tag == "script":
            names = {name for name, _ in attrs}
            if "src" in names:
                self._script_start = None
            else:
                self._script_start = self.source_offset() + len(self.get_starttag_text())
            if "nonce" in names:
                self.problems.append("a <script> element carries a nonce attribute; the inline script is admitted by its hash only")
        elif tag == "style":
            self.style_nonces.append(dict(attrs).get("nonce"))

    def handle_startendtag(self, tag, attrs):
        self._check_attrs(tag, attrs)
        if tag == "script":
            self.problems.append("a self-closing <script/> element")

    def handle_endtag(self, tag):
        if tag == "script" and self._script_start is not None:
            self.inline_scripts.append((self._script_start, self.source_offset()))
            self._script_start = None

    def _check_attrs(self, tag, attrs):
        line = self.getpos()[0]
        for name, _ in attrs:
            if name.startswith("on"):
                self.problems.append(f"line {line}: <{tag}> has the inline event-handler attribute {name!r} "
                                     "(register handlers from the page script instead)")
            elif name == "style":
                self.problems.append(f"line {line}: <{tag}> has a style attribute (use a class in the style element)")


def check_page(text):
    """Returns the page's script hash list, or raises PageError naming every problem found."""
    problems = []
    if SCRIPT_NONCE_PLACEHOLDER in text:
        problems.append(f"the page contains the script-nonce placeholder {SCRIPT_NONCE_PLACEHOLDER}; "
                        "its inline script is admitted by hash, not by nonce")
    for placeholder in HOST_PLACEHOLDERS:
        if placeholder in text:
            problems.append(f"{placeholder} was not filled in")
    scanner = PageScanner(text)
    scanner.feed(text)
    scanner.close()
    if scanner._script_start is not None:
        problems.append("an inline <script> element is not closed")
    problems += scanner.problems
    if len(scanner.inline_scripts) != 1:
        problems.append(f"the page must have exactly one inline <script> element, found {len(scanner.inline_scripts)}")
    for nonce in scanner.style_nonces:
        if nonce != STYLE_NONCE_PLACEHOLDER:
            problems.append(f"a <style> element's nonce is {nonce!r}, not {STYLE_NONCE_PLACEHOLDER}; "
                            "it would not apply under the delivery policy")
    scripts = [text[start:end] for start, end in scanner.inline_scripts]
    for script in scripts:
        if STYLE_NONCE_PLACEHOLDER in script:
            problems.append("the inline script contains the style-nonce placeholder; replacing it would break the script's hash")
    if problems:
        raise PageError("\n  ".join(["index.html cannot be served under the page policy:"] + problems))
    return ["'sha256-" + base64.b64encode(hashlib.sha256(s.encode("utf-8")).digest()).decode("ascii") + "'"
            for s in scripts]


def cpp_string(s):
    return "\"" + "".join(c if c.isalnum() or c in " '-.:/*;_@=,()+" else "\\x%02x\"\"" % ord(c) for c in s) + "\""


def write_if_changed(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except OSError:
        pass
    open(path, "w", encoding="utf-8").write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page-dir", required=True)
    ap.add_argument("--service-url", required=True)
    ap.add_argument("--out-header", required=True)
    ap.add_argument("--out-source", required=True)
    a = ap.parse_args()
    path = a.page_dir.rstrip("/") + "/index.html"
    try:
        raw = open(path, "rb").read()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            raise PageError(f"index.html is not UTF-8: {e}")
        if "\r" in text or "\0" in text:
            # The HTML parser rewrites both before a script's hash is taken; keep the
            # stored bytes and the hashed text the same thing.
            raise PageError("index.html must use LF line ends and contain no NUL character")
        text = fill_service_host(text, service_host(a.service_url))
        hashes = check_page(text)
    except PageError as e:
        sys.exit(f"page error: {path}: {e}")
    except OSError as e:
        sys.exit(f"page error: {e}")

    data = brotli.compress(text.encode("utf-8"), quality=11)
    header = (
        "// Generated by desktop/tools/gen_assets.py from src/index.html. Do not edit.\n"
        "#pragma once\n#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        "namespace tavrine::assets {\n\n"
        "// Fixed texts in the stored page, replaced by a fresh nonce at every delivery.\n"
        f"inline constexpr std::string_view kStyleNoncePlaceholder = {cpp_string(STYLE_NONCE_PLACEHOLDER)};\n"
        f"inline constexpr std::string_view kScriptNoncePlaceholder = {cpp_string(SCRIPT_NONCE_PLACEHOLDER)};\n\n"
        "struct Asset {\n"
        "  std::string_view key;                          // the path, with a leading '/'\n"
        "  std::span<const std::uint8_t> brotli;          // the content, Brotli-compressed\n"
        "  std::span<const std::string_view> script_hashes;  // 'sha256-...' sources\n"
        "  std::span<const std::string_view> style_hashes;\n"
        "};\n\n"
        "extern const std::array<Asset, 1> kAssets;\n\n"
        "}  // namespace tavrine::assets\n"
    )
    rows = ",\n".join("  " + ", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24))
    hash_list = ", ".join(cpp_string(h) for h in hashes)
    source = (
        "// Generated by desktop/tools/gen_assets.py. Do not edit.\n"
        f"#include \"{a.out_header.rsplit('/', 1)[-1]}\"\n\nnamespace tavrine::assets {{\nnamespace {{\n\n"
        f"constexpr std::uint8_t kIndexHtml[] = {{\n{rows}\n}};\n"
        f"constexpr std::array<std::string_view, {len(hashes)}> kIndexHtmlScriptHashes = {{{hash_list}}};\n\n"
        "}  // namespace\n\n"
        "// constinit: the table is read at start-up from another thread; no dynamic initialisation.\n"
        "constinit const std::array<Asset, 1> kAssets = {{\n"
        f"  {{{cpp_string(PAGE_KEY)}, kIndexHtml, kIndexHtmlScriptHashes, {{}}}},\n"
        "}};\n\n}  // namespace tavrine::assets\n"
    )
    write_if_changed(a.out_header, header)
    write_if_changed(a.out_source, source)


if __name__ == "__main__":
    main()
