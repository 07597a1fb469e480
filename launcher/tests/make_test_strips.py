#!/usr/bin/python3
"""Writes the frame strips the control tests load: 24-bit BMPs whose three frames
are plain red, green and blue, so a drawn frame is told by one pixel."""
import struct
import sys

FRAMES = [(200, 0, 0), (0, 200, 0), (0, 0, 200)]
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


if __name__ == "__main__":
    out = sys.argv[1]
    strip(f"{out}/strip_odd.bmp", 31, 12)
    strip(f"{out}/strip_big.bmp", 180, 40)
