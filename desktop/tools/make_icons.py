#!/usr/bin/env python3
"""Draws the application icons into desktop/icons/.

The mark is the login page's logo: teal square brackets around a dot, drawn on
a 64-unit grid, here on an opaque white square. Everything is computed from
geometry with 4x4 supersampling, so running this again gives the same bytes.

Usage: make_icons.py [output-dir]   (default: the icons folder beside tools/)
"""
import os
import struct
import sys
import zlib

TEAL = (0x0D, 0x7D, 0x6E)
WHITE = (0xFF, 0xFF, 0xFF)
STROKE = 4.0
# Open polylines of the two brackets, in 64-unit coordinates.
BRACKETS = [
    [(16, 14), (12, 14), (12, 50), (16, 50)],
    [(48, 14), (52, 14), (52, 50), (48, 50)],
]
DOT = (32.0, 32.0, 6.0)


def _on_segment(px, py, a, b):
    # Square caps: each segment is a rectangle extended by half the stroke.
    (x0, y0), (x1, y1) = a, b
    h = STROKE / 2
    return min(x0, x1) - h <= px <= max(x0, x1) + h and min(y0, y1) - h <= py <= max(y0, y1) + h


def _teal_at(px, py):
    cx, cy, r = DOT
    if (px - cx) ** 2 + (py - cy) ** 2 <= r * r:
        return True
    return any(_on_segment(px, py, line[i], line[i + 1])
               for line in BRACKETS for i in range(len(line) - 1))


def render(size):
    """RGBA rows of one icon of size x size pixels."""
    ss = 4
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    px = (x + (sx + 0.5) / ss) * 64.0 / size
                    py = (y + (sy + 0.5) / ss) * 64.0 / size
                    hits += _teal_at(px, py)
            t = hits / (ss * ss)
            row += bytes(round(WHITE[c] * (1 - t) + TEAL[c] * t) for c in range(3)) + b"\xff"
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """Windows icon holding PNG images (allowed since Vista)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    body = b"".join(tag + struct.pack(">I", len(data) + 8) + data for tag, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    p = {s: png(s) for s in (16, 32, 64, 128, 256, 512)}
    files = {
        "32x32.png": p[32],
        "128x128.png": p[128],
        "128x128@2x.png": p[256],
        "icon.ico": ico([(16, p[16]), (32, p[32]), (64, p[64]), (256, p[256])]),
        # icp4 16, icp5 32, ic07 128, ic08 256, ic09 512: PNG payloads.
        "icon.icns": icns([(b"icp4", p[16]), (b"icp5", p[32]), (b"ic07", p[128]),
                           (b"ic08", p[256]), (b"ic09", p[512])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
