#!/usr/bin/python3
"""The art checker must reject each kind of broken file (standard library only).

  /usr/bin/python3 -m unittest discover -s tools/art -p 'test_*.py'
"""
import os
import struct
import sys
import unittest
import zlib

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


def png(rows, colour_type=2, interlace=0, filters=(0,)):
    """An 8-bit PNG from top-down rows of (r, g, b), row y filtered with filters[y % n]
    (only filter 0 for colour types other than RGB)."""
    h, w = len(rows), len(rows[0])
    n = 4 if colour_type == 6 else 3
    raw, prior = b'', bytes(w * n)
    for y, row in enumerate(rows):
        line = b''.join(bytes(p + (255,) * (n - 3)) for p in row)
        kind = filters[y % len(filters)]
        out = bytearray()
        for i, v in enumerate(line):
            left = line[i - n] if i >= n else 0
            up, corner = prior[i], (prior[i - n] if i >= n else 0)
            predicted = [0, left, up, (left + up) // 2, check_art.paeth(left, up, corner)][kind]
            out.append((v - predicted) & 255)
        raw += bytes((kind,)) + bytes(out)
        prior = line

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, colour_type, 0, 0, interlace))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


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


class ScaledStripCheck(unittest.TestCase):
    """The strips at the larger scales: the same checks, on PNG files."""

    def check(self, data):
        return check_art.check_strip(data, 15, 5, read=check_art.read_png_rgb)

    def test_each_row_filter_reads_back_the_pixels(self):
        rows = [[(x * 17 % 256, y * 40, (x * y) % 256) for x in range(15)] for y in range(5)]
        for kind in range(5):
            with self.subTest(filter=kind):
                self.assertEqual(check_art.read_png_rgb(png(rows, filters=(kind,)))[2], rows)
        self.assertEqual(self.check(png(strip_rows(), filters=(0, 1, 2, 3, 4))), [])

    def test_faults_are_reported(self):
        good = png(strip_rows())
        bad_crc = bytearray(good)
        bad_crc[40] ^= 1  # inside the IDAT chunk
        corner = strip_rows()
        corner[4][10] = (0, 0, 0)  # bottom-left corner of the last frame
        cases = {
            'with alpha': (png(strip_rows(), colour_type=6), 'colour type 6'),
            'interlaced': (png(strip_rows(), interlace=1), 'interlace 1'),
            'a byte changed': (bytes(bad_crc), 'CRC'),
            'truncated': (good[:-20], 'past the end'),
            'no IEND': (good[:-12], 'without IEND'),
            'a bitmap': (bmp(strip_rows()), 'not a PNG'),
            'wrong size': (png(strip_rows(fw=6)), 'want 15 x 5'),
            'corner not background': (png(corner), 'frame 2: 1 border'),
            'hover looks pressed': (png(strip_rows(marks=((1, 2, 3), (9, 9, 9), (9, 9, 9)))), 'frames 1 and 2'),
        }
        for name, (data, expected) in cases.items():
            with self.subTest(name):
                faults = self.check(data)
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_sizes_are_the_design_sizes_at_each_scale_rounded_half_up(self):
        sizes = check_art.scaled_strips()
        self.assertEqual(sizes['english.scale-150.png'], (816, 272))  # 181 x 1.5 = 271.5
        self.assertEqual(sizes['english.scale-200.png'], (1086, 362))
        self.assertEqual(sizes['close.scale-150.png'], (216, 72))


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
