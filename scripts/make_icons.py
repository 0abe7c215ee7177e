#!/usr/bin/env python3
"""Draws the application icon and writes every form of it the project ships.

The artwork is a rounded square in a violet-to-blue gradient with a white play triangle,
drawn from signed distances so that every size is anti-aliased without supersampling.

Writes, relative to the repository:
  icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256x256)
  icons/icon.icns, icons/icon.ico (both embed PNG data)
  config/icon_pixels.cpp: the 32x32 default window icon as premultiplied RGBA bytes

Only the Python standard library is used, so the icons can be redrawn anywhere:
  python3 scripts/make_icons.py
"""

import math
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

TOP_LEFT = (0x8B, 0x5C, 0xF6)  # violet
BOTTOM_RIGHT = (0x25, 0x63, 0xEB)  # blue
PLAY = (0xFF, 0xFF, 0xFF)


def rounded_square_distance(x, y, size):
    """Signed distance in pixels from (x, y) to the icon's rounded square."""
    margin = size * 0.0625
    half = size / 2 - margin
    radius = size * 0.22
    qx = abs(x - size / 2) - (half - radius)
    qy = abs(y - size / 2) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def play_distance(x, y, size):
    """Signed distance to the play triangle, its corners rounded."""
    rounding = size * 0.04
    # Pointing right and nudged right of centre, where the eye expects its middle.
    cx, cy = size * 0.535, size * 0.5
    h = size * 0.36 - 2 * rounding
    w = h * math.sqrt(3) / 2
    a = (cx - w / 3, cy - h / 2)
    b = (cx - w / 3, cy + h / 2)
    c = (cx + 2 * w / 3, cy)
    edges = ((a, b), (b, c), (c, a))
    d = min(segment_distance(x, y, *p, *q) for p, q in edges)
    inside = all((q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]) <= 0 for p, q in edges)
    return (-d if inside else d) - rounding


def coverage(distance):
    return max(0.0, min(1.0, 0.5 - distance))


def render(size):
    """Straight-alpha RGBA rows, top row first, each component 0..1."""
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            x, y = i + 0.5, j + 0.5
            alpha = coverage(rounded_square_distance(x, y, size))
            t = (x + y) / (2 * size)
            background = [TOP_LEFT[k] + (BOTTOM_RIGHT[k] - TOP_LEFT[k]) * t for k in range(3)]
            play = coverage(play_distance(x, y, size))
            colour = [background[k] * (1 - play) + PLAY[k] * play for k in range(3)]
            row.append((colour[0] / 255, colour[1] / 255, colour[2] / 255, alpha))
        rows.append(row)
    return rows


def to_byte(value):
    return max(0, min(255, round(value * 255)))


def straight_bytes(rows):
    return [bytes(to_byte(c) for px in row for c in px) for row in rows]


def premultiplied_bytes(rows):
    out = bytearray()
    for row in rows:
        for r, g, b, a in row:
            out += bytes((to_byte(r * a), to_byte(g * a), to_byte(b * a), to_byte(a)))
    return bytes(out)


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + line for line in straight_bytes(rows))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(pngs):
    # PNG-carrying element types by pixel size.
    kinds = {16: b"icp4", 32: b"icp5", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(data)) + data for s, data in pngs)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(pngs):
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, images = b"", b""
    for size, data in pngs:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    return header + entries + images


def cpp_array(data, per_line=16):
    """The bytes as lines of a braced list, laid out as clang-format leaves them."""
    return "\n".join("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + per_line]) + ","
                     for i in range(0, len(data), per_line))


def main():
    sizes = (16, 32, 48, 128, 256, 512)
    rendered = {s: render(s) for s in sizes}
    pngs = {s: png(rendered[s]) for s in sizes}

    icons = ROOT / "icons"
    icons.mkdir(exist_ok=True)
    (icons / "32x32.png").write_bytes(pngs[32])
    (icons / "128x128.png").write_bytes(pngs[128])
    (icons / "128x128@2x.png").write_bytes(pngs[256])
    (icons / "icon.icns").write_bytes(icns([(s, pngs[s]) for s in (16, 32, 128, 256, 512)]))
    (icons / "icon.ico").write_bytes(ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))

    # The engine takes the window icon as premultiplied RGBA, so store it that way.
    pixels = premultiplied_bytes(rendered[32])
    assert len(pixels) == 32 * 32 * 4
    (ROOT / "config" / "icon_pixels.cpp").write_text(
        "// Generated by scripts/make_icons.py: the 32x32 window icon, premultiplied RGBA, rows"
        " from\n// the top.\n"
        "#include \"config/context.hpp\"\n\n"
        "namespace config {\n\n"
        f"extern const unsigned char kWindowIcon[{len(pixels)}] = {{\n"
        + cpp_array(pixels) + "\n};\n\n"
        "}  // namespace config\n")

if __name__ == "__main__":
    main()
