#!/usr/bin/python3
"""The art checker must reject each kind of broken file (standard library only).

  /usr/bin/python3 -m unittest discover -s tools/art -p 'test_*.py'
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_art  # noqa: E402

BG = check_art.BG


def bmp(rows, bpp=24, top_down=False):
    """A BMP from top-down rows of (r, g, b); 24 or 32 bits per pixel."""
    h, w = len(rows), len(rows[0])
    n = bpp // 8
    stride = (w * n + 3) // 4 * 4
    order = rows if top_down else rows[::-1]
    pixels = b''.join(b''.join(bytes((b, g, r) + (0,) * (n - 3)) for r, g, b in row).ljust(stride, b'\0')
                      for row in order)
    info = struct.pack('<IiiHHIIiiII', 40, w, -h if top_down else h, 1, bpp, 0, len(pixels), 0, 0, 0, 0)
    return struct.pack('<2sIHHI', b'BM', 54 + len(pixels), 0, 0, 54) + info + pixels


def strip_rows(fw=5, h=5, marks=((200, 0, 0), (0, 200, 0), (0, 0, 200))):
    """Three frames on the background, each with its own colour in the middle."""
    rows = [[BG] * (3 * fw) for _ in range(h)]
    for f, colour in enumerate(marks):
        if colour:
            rows[h // 2][f * fw + fw // 2] = colour
    return rows


def dib(size, bpp, alpha=255, doubled=True):
    table = b'\0' * 1024 if bpp == 8 else b''
    stride = (size * bpp + 31) // 32 * 4
    px = bytes((10, 20, 30, alpha)) * (size * size) if bpp == 32 else b'\1' * (stride * size)
    mask = b'\0' * ((size + 31) // 32 * 4 * size)
    head = struct.pack('<IiiHHIIiiII', 40, size, size * (2 if doubled else 1), 1, bpp, 0,
                       len(px) + len(mask), 0, 0, 256 if bpp == 8 else 0, 0)
    return head + table + px + mask


def icon(images):
    """images: list of (size, bpp, data)."""
    offset = 6 + 16 * len(images)
    table, body = b'', b''
    for size, bpp, data in images:
        table += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, bpp, len(data), offset + len(body))
        body += data
    return struct.pack('<HHH', 0, 1, len(images)) + table + body


def good_images():
    return [(s, b, dib(s, b)) for s in check_art.ICON_SIZES for b in (8, 32)]


class StripCheck(unittest.TestCase):
    def test_well_formed_strip_passes(self):
        self.assertEqual(check_art.check_strip(bmp(strip_rows()), 15, 5), [])

    def test_faults_are_reported(self):
        corner = strip_rows()
        corner[0][5] = (35, 34, 34)  # top-left corner of the middle frame
        edge = strip_rows()
        edge[2][14] = (0, 0, 0)      # right edge of the last frame
        cases = {
            '32 bits per pixel': (bmp(strip_rows(), bpp=32), 'want 24'),
            'top-down rows': (bmp(strip_rows(), top_down=True), 'bottom-up'),
            'wrong size': (bmp(strip_rows(fw=6)), 'want 15 x 5'),
            'truncated': (bmp(strip_rows())[:-8], 'bytes'),
            'not a bitmap': (b'PK' + bmp(strip_rows())[2:], 'not a BMP'),
            'corner not background': (bmp(corner), 'frame 1: 1 border'),
            'art touching the edge': (bmp(edge), 'frame 2: 1 border'),
            'pressed looks normal': (bmp(strip_rows(marks=((9, 9, 9), (9, 9, 9), (1, 2, 3)))), 'frames 0 and 1'),
            'hover looks normal': (bmp(strip_rows(marks=((9, 9, 9), (1, 2, 3), (9, 9, 9)))), 'frames 0 and 2'),
            'empty frame': (bmp(strip_rows(marks=((9, 9, 9), None, (1, 2, 3)))), 'frame 1 is empty'),
        }
        for name, (data, expected) in cases.items():
            with self.subTest(name):
                faults = check_art.check_strip(data, 15, 5)
                self.assertTrue(any(expected in f for f in faults), faults)


class IconCheck(unittest.TestCase):
    def test_well_formed_icon_passes(self):
        self.assertEqual(check_art.check_icon(icon(good_images())), [])

    def test_png_entry_is_accepted(self):
        png = (b'\x89PNG\r\n\x1a\n' + struct.pack('>I', 13) + b'IHDR'
               + struct.pack('>IIBBBBB', 256, 256, 8, 6, 0, 0, 0) + b'\0' * 4)
        images = [(256, 32, png)] + [i for i in good_images() if i[:2] != (256, 32)]
        self.assertEqual(check_art.check_icon(icon(images)), [])

    def test_faults_are_reported(self):
        good = good_images()
        data = icon(good)
        beyond = bytearray(data)
        struct.pack_into('<I', beyond, 6 + 12, len(data))  # first image's offset at the file's end
        cases = {
            'image missing': (icon(good[:-1]), 'want'),
            'size twice, 8-bit missing': (icon(good[:-2] + [(16, 32, dib(16, 32))] * 2), 'want'),
            'mask height not doubled': (icon([(16, 8, dib(16, 8, doubled=False))] + good[:-2] + good[-1:]), '16 x 16'),
            'alpha all zero': (icon(good[:-1] + [(16, 32, dib(16, 32, alpha=0))]), 'no alpha'),
            'depth of the entry and its image disagree': (icon(good[:-1] + [(16, 32, dib(16, 8))]), '8 bpp'),
            'short image': (icon(good[:-1] + [(16, 32, dib(16, 32)[:-100])]), 'too short'),
            'data past the end': (bytes(beyond), 'outside the file'),
            'cursor file': (b'\0\0\2\0' + data[4:], 'not an icon'),
        }
        for name, (blob, expected) in cases.items():
            with self.subTest(name):
                faults = check_art.check_icon(blob)
                self.assertTrue(any(expected in f for f in faults), faults)


if __name__ == '__main__':
    unittest.main()
