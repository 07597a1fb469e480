#!/usr/bin/python3
"""Writes the frame strips the control tests load: 24-bit BMPs whose three frames
are plain red, green and blue, so a drawn frame is told by one pixel; and the big
strip's art for 150 % and 200 % as PNG files, in colours of their own per scale,
each frame with a one-pixel checkerboard in its top-left corner that any stretch
would blur (TestResources.h holds the same facts)."""
import struct
import sys
import zlib

FRAMES = [(200, 0, 0), (0, 200, 0), (0, 0, 200)]
SCALED_FRAMES = {150: [(200, 100, 0), (0, 200, 100), (100, 0, 200)],
                 200: [(200, 0, 100), (100, 200, 0), (0, 100, 200)]}
CHECKER = 6  # the corner's size in pixels; its even pixels are white
REMAINDER = (255, 0, 255)  # columns past the third frame, never drawn


def strip(path, width, height):
    frame = width // 3
    row_size = (width * 3 + 3) & ~3
    rows = []
    for _ in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b = FRAMES[x // frame] if x < 3 * frame else REMAINDER
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (row_size - len(row)))
    pixels = b"".join(reversed(rows))  # bottom-up
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40))
        out.write(header + pixels)


def scaled_pixel(colours, frame_width, x, y):
    frame, fx = divmod(x, frame_width)
    if fx < CHECKER and y < CHECKER and (fx + y) % 2 == 0:
        return (255, 255, 255)
    return colours[frame]


def png_strip(path, frame_width, height, colours):
    raw = b"".join(b"\0" + b"".join(bytes(scaled_pixel(colours, frame_width, x, y)) for x in range(3 * frame_width))
                   for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3 * frame_width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1]
    strip(f"{out}/strip_odd.bmp", 31, 12)
    strip(f"{out}/strip_big.bmp", 180, 40)
    for percent, colours in SCALED_FRAMES.items():
        png_strip(f"{out}/strip_big.scale-{percent}.png", 60 * percent // 100, 40 * percent // 100, colours)
