#!/usr/bin/env python3
"""Validates desktop/config.json and desktop/access.json and turns them into C++.

Run by CMake at build time. A broken configuration stops the build with a
message naming the file and the setting, so nothing invalid is ever compiled in.

Usage: gen_config.py --config F --access F --icon PNG --service-url URL
                     --app-id ID --out-header H --out-source CPP
"""
import argparse
import json
import re
import struct
import sys
import zlib
from urllib.parse import urlsplit


class ConfigError(Exception):
    pass


def fail(where, what):
    raise ConfigError(f"{where}: {what}")


def check_service_url(url):
    parts = urlsplit(url)
    if parts.scheme != "https":
        fail("service base address", f"{url!r} must be an https address")
    if not parts.hostname or parts.netloc != parts.hostname:
        fail("service base address", f"{url!r} must name a host without port, user or password")
    if parts.path or parts.query or parts.fragment or url.endswith("/"):
        fail("service base address", f"{url!r} must have no path, query, fragment or trailing slash")
    if not re.fullmatch(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+", parts.hostname):
        fail("service base address", f"host {parts.hostname!r} must be a lower-case dotted DNS name")
    return parts.hostname


def check_app_id(app_id):
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*)+", app_id):
        fail("application identifier", f"{app_id!r} must be a reverse-domain identifier such as app.tavrine.desktop")


def expand(text, hosts):
    out = text
    for key, value in hosts.items():
        out = out.replace("{" + key + "}", value)
    if "{" in out or "}" in out:
        fail("placeholder", f"unknown placeholder in {text!r}")
    return out


def build_policy(config, hosts):
    directives = config["security"]["policy"]
    if not isinstance(directives, list) or len(directives) != 7:
        fail("config.json security.policy", "must list exactly seven directives")
    expected = ["default-src", "script-src", "style-src", "connect-src", "img-src", "font-src", "media-src"]
    names = [d[0] if isinstance(d, list) and d else None for d in directives]
    if names != expected:
        fail("config.json security.policy", f"directives must be {expected} in this order, found {names}")
    text = []
    for d in directives:
        if len(d) < 2 or not all(isinstance(s, str) and s and " " not in s and ";" not in s for s in d):
            fail("config.json security.policy", f"directive {d!r} needs sources without blanks or semicolons")
        text.append(" ".join([d[0]] + [expand(s, hosts) for s in d[1:]]))
    return "; ".join(text)


def decode_png_rgba(path):
    """Decodes an 8-bit RGBA, non-interlaced PNG (what make_icons.py writes)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(path, "not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        tag, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if tag == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat += body
    if header is None:
        fail(path, "PNG has no header")
    width, height, depth, colour, _, _, interlace = header
    if (width, height, depth, colour, interlace) != (32, 32, 8, 6, 0):
        fail(path, "the default window icon must be a 32x32 8-bit RGBA non-interlaced PNG")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                fail(path, f"unknown PNG filter {kind}")
        out += line
        prev = line
    if any(out[i] != 0xFF for i in range(3, len(out), 4)):
        fail(path, "every pixel of the default window icon must be opaque")
    return bytes(out)


def check_access(access, hosts, pattern):
    ops = access.get("operations")
    if not isinstance(ops, dict):
        fail("access.json operations", "must map areas to lists of operation names")
    names = [n for area in ops.values() for n in area]
    if len(names) != len(set(names)):
        dup = sorted({n for n in names if names.count(n) > 1})
        fail("access.json operations", f"names granted twice: {dup}")
    for n in names:
        if not re.fullmatch(r"[a-z_]+(\.[a-z_]+)?", n):
            fail("access.json operations", f"{n!r} is not a lower-case operation name")
    if len(names) != 113:
        fail("access.json operations", f"expected 113 operations, found {len(names)}")
    windows = access.get("windows", [])
    for w in windows:
        if not re.fullmatch(r"[a-z0-9-]+\*?", w):
            fail("access.json windows", f"{w!r} is not a label or a label prefix followed by *")
    remote = [expand(p, hosts) for p in access.get("remote", [])]
    for p in remote:
        if not pattern.fullmatch(p):
            fail("access.json remote", f"{p!r} must read https://HOST/* or https://*.HOST/*")
    if not isinstance(access.get("local"), bool):
        fail("access.json local", "must be true or false")
    return names, windows, remote


def cpp_string(s):
    return "\"" + "".join(c if c.isalnum() or c in " '-.:/*;_@=,()" else "\\x%02x\"\"" % ord(c) for c in s) + "\""


def main():
    ap = argparse.ArgumentParser()
    for opt in ("config", "access", "icon", "service-url", "app-id", "out-header", "out-source"):
        ap.add_argument("--" + opt, required=True)
    a = ap.parse_args()
    try:
        config = json.load(open(a.config, encoding="utf-8"))
        access = json.load(open(a.access, encoding="utf-8"))
        ident = config["identity"]
        if not re.fullmatch(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)", ident["version"]):
            fail("config.json identity.version", f"{ident['version']!r} must be a plain semantic version")
        check_app_id(a.app_id)
        host = check_service_url(a.service_url)
        font_host = config["service"]["fontHost"]
        scheme = config["app"]["localScheme"]
        if not re.fullmatch(r"[a-z][a-z0-9+.-]*", scheme) or scheme in ("http", "https", "file", "data", "blob"):
            fail("config.json app.localScheme", f"{scheme!r} must be a custom URL scheme name")
        if config["app"]["windows"]:
            fail("config.json app.windows", "the application declares no windows; they are made in code")
        hosts = {"serviceHost": host, "fontHost": font_host}
        policy = build_policy(config, hosts)
        host_re = re.escape(host)
        names, windows, remote = check_access(access, hosts, re.compile(rf"https://(\*\.)?{host_re}/\*"))
        icon = decode_png_rgba(a.icon)
    except ConfigError as e:
        sys.exit(f"configuration error: {e}")
    except (KeyError, TypeError, ValueError, OSError) as e:
        sys.exit(f"configuration error: {type(e).__name__}: {e}")

    def sv(name, value):
        return f"inline constexpr std::string_view {name} = {cpp_string(value)};\n"

    def sv_list(name, values):
        body = ", ".join(cpp_string(v) for v in values)
        return f"inline constexpr std::array<std::string_view, {len(values)}> {name} = {{{body}}};\n"

    header = (
        "// Generated by desktop/tools/gen_config.py from desktop/config.json and\n"
        "// desktop/access.json. Do not edit.\n#pragma once\n#include <array>\n"
        "#include <cstdint>\n#include <string_view>\n\nnamespace tavrine::config {\n\n"
        + sv("kProductName", ident["productName"])
        + sv("kVersion", ident["version"])
        + sv("kIdentifier", a.app_id)
        + sv("kPackageName", ident["package"]["name"])
        + sv("kServiceBaseUrl", a.service_url)
        + sv("kServiceHost", host)
        + sv("kFontHost", font_host)
        + sv("kLocalScheme", scheme)
        + sv("kLocalOrigin", f"{scheme}://localhost")
        + sv("kLoginPageUrl", f"{scheme}://localhost/index.html")
        + sv("kSecurityPolicy", policy)
        + sv("kMinimumMacOSVersion", config["bundle"]["macOS"]["minimumSystemVersion"])
        + f"inline constexpr bool kBridgeGlobal = {'true' if config['app']['bridgeGlobal'] else 'false'};\n"
        + f"inline constexpr bool kSuppressPolicyAdditions = {'true' if config['security']['suppressPolicyAdditions'] else 'false'};\n"
        + "\n// Page access rules: one capability.\n"
        + sv_list("kWindowPatterns", windows)
        + f"inline constexpr bool kLocalPagesAllowed = {'true' if access['local'] else 'false'};\n"
        + sv_list("kRemotePagePatterns", remote)
        + sv_list("kGrantedOperations", names)
        + "\n// The default window icon: 32x32 RGBA, decoded from icons/32x32.png.\n"
        + "inline constexpr int kWindowIconSize = 32;\n"
        + "extern const std::array<std::uint8_t, 4096> kWindowIconRgba;\n"
        + "\n}  // namespace tavrine::config\n"
    )
    rows = ",\n".join("  " + ", ".join(str(b) for b in icon[i:i + 32]) for i in range(0, len(icon), 32))
    source = (
        "// Generated by desktop/tools/gen_config.py. Do not edit.\n"
        f"#include \"{a.out_header.rsplit('/', 1)[-1]}\"\n\nnamespace tavrine::config {{\n\n"
        f"const std::array<std::uint8_t, 4096> kWindowIconRgba = {{\n{rows}\n}};\n\n}}  // namespace tavrine::config\n"
    )
    for path, text in ((a.out_header, header), (a.out_source, source)):
        try:
            if open(path, encoding="utf-8").read() == text:
                continue
        except OSError:
            pass
        open(path, "w", encoding="utf-8").write(text)


if __name__ == "__main__":
    main()
