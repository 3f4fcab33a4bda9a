#!/usr/bin/env python3
"""Decodes an 8-bit RGBA PNG and writes its pixels as a C++ array (the default window icon)."""
import struct
import sys
import zlib


def decode_rgba_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            if depth != 8 or colour != 6 or interlace != 0:
                raise SystemExit("the icon must be 8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += chunk
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                row[i] = (row[i] + predictor) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, b"".join(rows)


def main():
    source, target = sys.argv[1], sys.argv[2]
    width, height, pixels = decode_rgba_png(open(source, "rb").read())
    body = ",".join(str(b) for b in pixels)
    with open(target, "w") as out:
        out.write("// Generated from %s by tools/embed_icon.py.\n" % source.split("/")[-1])
        out.write("#include <cstdint>\n#include <vector>\n\nnamespace qm::app {\n\n")
        out.write("extern const std::uint32_t default_icon_width = %d;\n" % width)
        out.write("extern const std::uint32_t default_icon_height = %d;\n" % height)
        out.write("extern const std::vector<std::uint8_t> default_icon_rgba {%s};\n\n}\n" % body)


main()
