#!/usr/bin/env python3
"""Build tool of the Windows cross build: writes a PNG's pixels as raw RGBA (4 bytes per pixel,
row by row, straight alpha), checking the expected size. The Linux build does the same with
gdk-pixbuf, which the cross compiler cannot link.
Usage: png_to_rgba.py <in.png> <out.rgba> <width> <height>"""
import struct
import sys
import zlib


def fail(msg):
    sys.stderr.write("png_to_rgba: %s\n" % msg)
    sys.exit(1)


def main():
    if len(sys.argv) != 5:
        sys.stderr.write(__doc__ + "\n")
        sys.exit(2)
    src, dst, want_w, want_h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(src, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG file" % src)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        fail("%s has no header" % src)
    w, h, depth, color, _, _, interlace = header
    if (w, h) != (want_w, want_h) or depth != 8 or color not in (2, 6) or interlace != 0:
        fail("%s is %dx%d (depth %d, colour type %d), expected %dx%d 8-bit RGB" %
             (src, w, h, depth, color, want_w, want_h))
    bpp = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                fail("%s: unknown filter %d" % (src, kind))
        if bpp == 4:
            out += line
        else:
            for x in range(w):
                out += line[x * 3:x * 3 + 3] + b"\xff"
        prev = line
    with open(dst, "wb") as f:
        f.write(out)


main()
