#!/usr/bin/python3
"""Draws Bibo (a round acorn-brown creature with a leaf sprout and big dark eyes) as vectors
and writes the application icons into icons/.

Usage: tools/make_icons.py [output folder, default: icons/ next to this script's parent]

Debian's python3 is named explicitly because python3-cairo is installed for it only.
"""

import io
import math
import pathlib
import struct
import sys

import cairo

BODY_LIGHT = (0.80, 0.56, 0.33)
BODY_DARK = (0.55, 0.34, 0.17)
OUTLINE = (0.33, 0.20, 0.10)
LEAF_LIGHT = (0.55, 0.80, 0.36)
LEAF_DARK = (0.30, 0.58, 0.22)
STEM = (0.36, 0.50, 0.20)
EYE = (0.11, 0.08, 0.07)
CHEEK = (0.95, 0.52, 0.45, 0.55)
WHITE = (1.0, 1.0, 1.0)


def draw_bibo(ctx, size):
    """Draws on a 100 x 100 canvas scaled to size; thin lines get thicker at tiny sizes."""
    ctx.scale(size / 100.0, size / 100.0)
    line = 3.2 if size >= 64 else 4.5 if size >= 32 else 6.0

    # Leaf sprout: a short curved stem with one leaf leaning right.
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_source_rgb(*STEM)
    ctx.set_line_width(line * 1.1)
    ctx.move_to(50, 31)
    ctx.curve_to(49, 25, 51, 21, 55, 18)
    ctx.stroke()

    ctx.save()
    ctx.translate(55, 18)
    ctx.rotate(-0.3)
    ctx.move_to(0, 0)
    ctx.curve_to(5, -9, 16, -10, 23, -5)
    ctx.curve_to(17, 3, 6, 4, 0, 0)
    ctx.close_path()
    leaf = cairo.LinearGradient(0, -8, 20, 2)
    leaf.add_color_stop_rgb(0, *LEAF_LIGHT)
    leaf.add_color_stop_rgb(1, *LEAF_DARK)
    ctx.set_source(leaf)
    ctx.fill_preserve()
    ctx.set_source_rgb(*LEAF_DARK)
    ctx.set_line_width(line * 0.6)
    ctx.stroke()
    if size >= 64:
        ctx.move_to(2, 0)
        ctx.curve_to(8, -3, 14, -4, 19, -4.5)
        ctx.set_source_rgba(*LEAF_DARK, 0.9)
        ctx.set_line_width(line * 0.4)
        ctx.stroke()
    ctx.restore()

    # Body: a round acorn, a little wider than tall, lit from the upper left.
    ctx.save()
    ctx.translate(50, 63)
    ctx.scale(1.0, 0.92)
    ctx.arc(0, 0, 36, 0, 2 * math.pi)
    ctx.restore()
    body = cairo.RadialGradient(38, 48, 4, 50, 63, 42)
    body.add_color_stop_rgb(0, *BODY_LIGHT)
    body.add_color_stop_rgb(1, *BODY_DARK)
    ctx.set_source(body)
    ctx.fill_preserve()
    ctx.set_source_rgb(*OUTLINE)
    ctx.set_line_width(line)
    ctx.stroke()

    # Cheeks sit under the eyes; skipped where they would only blur the face.
    if size >= 32:
        ctx.set_source_rgba(*CHEEK)
        for x in (28, 72):
            ctx.save()
            ctx.translate(x, 72)
            ctx.scale(1.0, 0.6)
            ctx.arc(0, 0, 6.5, 0, 2 * math.pi)
            ctx.restore()
            ctx.fill()

    # Big dark eyes with a highlight each.
    for x in (36, 64):
        ctx.save()
        ctx.translate(x, 60)
        ctx.scale(1.0, 1.15)
        ctx.arc(0, 0, 9.5, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgb(*EYE)
        ctx.fill()
        ctx.set_source_rgb(*WHITE)
        ctx.arc(x - 3.2, 55.5, 3.4, 0, 2 * math.pi)
        ctx.fill()
        if size >= 64:
            ctx.arc(x + 3.5, 65, 1.5, 0, 2 * math.pi)
            ctx.fill()

    # A small smile.
    ctx.set_source_rgb(*OUTLINE)
    ctx.set_line_width(line * 0.9)
    ctx.move_to(44.5, 74)
    ctx.curve_to(47, 78.5, 53, 78.5, 55.5, 74)
    ctx.stroke()


def render_png(size):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.set_antialias(cairo.ANTIALIAS_BEST)
    draw_bibo(ctx, size)
    surface.flush()
    out = io.BytesIO()
    surface.write_to_png(out)
    return out.getvalue()


def ico_container(images):
    """ICO with PNG entries: a 6-byte header, 16 bytes per entry, then the PNGs (little-endian)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in the one-byte fields
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return header + entries + blobs


def icns_container(entries):
    """ICNS: 'icns' magic and total length, then type + length (with its 8-byte header) + data."""
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
        pathlib.Path(__file__).resolve().parent.parent / "icons")
    out_dir.mkdir(parents=True, exist_ok=True)
    png = {size: render_png(size) for size in (16, 32, 48, 128, 256, 512)}

    files = {
        "32x32.png": png[32],
        "128x128.png": png[128],
        "128x128@2x.png": png[256],
        "icon.png": png[512],
        "icon.ico": ico_container([(s, png[s]) for s in (16, 32, 48, 256)]),
        "icon.icns": icns_container([(b"ic07", png[128]), (b"ic08", png[256]), (b"ic09", png[512])]),
    }
    for name, data in files.items():
        (out_dir / name).write_bytes(data)
        print(f"{out_dir / name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
