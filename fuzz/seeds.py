#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/.

The seeds are the cases of the unit-test tables, encoded the way each target
reads its input (libFuzzer's FuzzedDataProvider: strings from the front, each
ended by a backslash and one more byte; choices from the back).

Usage: seeds.py OUT SERVICE_HOST
"""
import hashlib
import json
import sys
from pathlib import Path


def text(s: str | bytes) -> bytes:
    """One FuzzedDataProvider random-length string, terminated."""
    b = s.encode() if isinstance(s, str) else s
    return b.replace(b"\\", b"\\\\") + b"\\x"


def write(out: Path, target: str, seeds: list[bytes]) -> None:
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    for s in seeds:
        (d / ("seed-" + hashlib.sha1(s).hexdigest()[:16])).write_bytes(s)


def main() -> None:
    out, host = Path(sys.argv[1]), sys.argv[2]
    origin = "tavrine://localhost"

    pages = [
        f"{origin}/index.html", f"{origin}/", "TAVRINE://localhost/index.html", "index.html",
        f"https://{host}/desktop?bridge_token=abc&mode=overlay", f"https://{host}/desktop?x=1#frag",
        f"https://{host}", f"https://{host}:443/", f"https://{host.upper()}/", f"https://www.{host}/",
        f"https://a.b.{host}/deep/path", f"https://user:pw@{host}/", f"https://{host}:8443/", f"http://{host}/",
        f"wss://{host}/", f"https://evil{host}/", f"https://.{host}/", f"https://{host}.evil.test/",
        f"https://evil.test/?u=https://{host}/", f"https://evil.test/#{host}", f"https://evil.test\\@{host}/",
        "about:blank", "file:///etc/passwd", "data:text/html,hi", "", f"https://{host.replace('.', ' ')}/",
        f"https://evil.test\t@{host}/", f"https://{host}/\0x", f"https:{host}/", f"https:///{host}/",
        f"https://a@evil.test@{host}/", f"https://{host}@evil.test/", f"https://%61.{host}/",
    ]
    labels = ["main", "login-3", "login-", "overlay-12", "main2", "Main", "xmain", "login", "overlay", "",
              "settings"]
    ops = ["get_token", "save_token", "clear_token", "navigate_to_overlay", "window.start_dragging",
           "window.set_size", "GET_TOKEN", "store.save", "webview.create", ""]
    access = []
    for i, p in enumerate(pages):
        access.append(text(ops[i % len(ops)]) + text(labels[i % len(labels)]) + p.encode() + b"\x02")
    for pattern, t in [("a*b*c", "abc"), ("a*b*c", "a-xx-b-yy-c"), ("*", ""), ("", "x"), ("login-*", "login-1")]:
        access.append(text(pattern) + text(t) + b"\x01")
    access += [bytes([0, 1, 0, 0, 0]), bytes([0, 0, 1, 0, 1]), bytes([1, 0, 0, 2, 0])]
    write(out, "fuzz_access_rules", access)

    key = "0123456789abcdef0123456789abcdef"
    messages = [
        {"key": key, "cmd": "get_token", "args": {}},
        {"key": key, "cmd": "save_token", "args": {"token": "t\u00e9 1"}},
        {"key": key, "cmd": "navigate_to_overlay", "args": {"token": "a b"}},
        {"key": key, "cmd": "save_token", "args": {"token": 42}},
        {"key": key, "cmd": "save_token", "args": []},
        {"key": key, "cmd": 7},
        {"key": key},
        {"key": key[:-1] + "0", "cmd": "get_token"},
        {"key": 1, "cmd": "get_token"},
        {"cmd": "get_token"},
    ]
    bridge = [b"\x00" + json.dumps(m).encode() for m in messages]
    bridge += [b"\x00[]", b"\x00", b'\x00{"key":"' + key.encode() + b'","key":"x","cmd":"get_token"}',
               b"\x01" + bytes(range(64))]
    write(out, "fuzz_bridge", bridge)

    paths = ["", "/", "/index.html", "/index.html?x=1#top", "/index", "/index%2Ehtml", "/favicon.ico",
             "/%E2%82", "/%00", "/%", "/%4", "/a/../index.html", "//", "/%2F"]
    request = [p.encode() + b"\x02" for p in paths]
    request += [(origin + p).encode() + b"\x03" for p in paths] + [b"https://elsewhere.example/index.html\x03"]
    request += [p.encode() + b"\x01" for p in paths] + [b"a%20b%zz%C3%A9\x00", b"\xff\xfe%ff\x00"]
    write(out, "fuzz_page_request", request)

    policy = (f"default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              f"connect-src 'self' https://{host} https://*.{host}")
    page = '<style nonce="__TAVRINE_STYLE_NONCE__"></style><script>x</script>'
    tail = bytes([1, 0, 0, 0, 0, 1])  # text first, no bad nonce, no hashes, real placeholders
    policy_seeds = [
        text(policy) + page.encode() + tail,
        text("  default-src  'self' ;; img-src data:\tblob: ; ") + b"page" + tail,
        text("default-src 'none'") + b"__TAVRINE_SCRIPT_NONCE__ __TAVRINE_STYLE_NONCE__" + tail,
        text("script-src 'SELF' https://x.example") + b"__TAVRINE_SCRIPT_NONCE__" + tail,
        text("style-src a; style-src b") + b"__TAVRINE_STYLE_NONCE__|__TAVRINE_STYLE_NONCE__" + tail,
        text("style-src 'self'") + b"__TAVRINE_STYLE_NONCE__" + bytes([1, 0, 1, 1, 0, 0, 1]),
    ]
    write(out, "fuzz_page_policy", policy_seeds)

    names = ["settings.json", "a/b/c.json", "./a.json", "a/./b.json", "../x.json", "a/../../x", "/etc/passwd",
             "a//b.json", "dir/", ".", "..", "a\\b", "a\x01b", "\u00e9t\u00e9.json", "\udcff", "x" * 1100]
    kv = [n.encode("utf-8", "surrogateescape") + b"\x01" for n in names]
    files = ["{}", '{"a":1,"b":[true,null,"x"],"c":{"d":-0.5}}', "[]", "{", "null", '{"a":1} trailing',
             '{"\\ud800":1}', "\ufeff{}"]
    # store mode: file text, then the operations' choices from the back (none here)
    kv += [text(f) + bytes([0, 0, 0]) for f in files] + [bytes([3, 1, 0])]
    write(out, "fuzz_kv_store", kv)


if __name__ == "__main__":
    main()
