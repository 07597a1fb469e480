#!/usr/bin/python3
"""Checks the format facts of the launcher's bitmaps and icon (standard library only).

  /usr/bin/python3 tools/art/check_art.py [RES_DIR]     (default: launcher/res)

Strips: uncompressed bottom-up 24-bit BMP with a BITMAPINFOHEADER, the exact
size, three frames whose border pixels are all the dialog colour, each frame
with some art, no two frames alike. The strips the dialog shows again at 150 %
and 200 %: the same, as 8-bit RGB PNG without interlace, each frame its design
size at that scale (rounded half up). Icon: exactly one image of each size in
8-bit and in 32-bit colour, each entry well-formed. Exit status 1 on any fault.
"""
import os
import struct
import sys
import zlib

BG = (34, 34, 34)
ICON_SIZES = (256, 48, 32, 24, 16)
STRIPS = {
    'english.bmp': (543, 181),
    'chinese.bmp': (432, 144),
    'french.bmp': (432, 144),
    'italian.bmp': (432, 144),
    'german.bmp': (432, 144),
    'portuguese.bmp': (543, 181),
    'spanish.bmp': (543, 181),
    'close.bmp': (144, 48),
}
SHOWN = ('english', 'spanish', 'chinese', 'close')
LARGER_SCALES = (150, 200)
ICON = 'startgate.ico'


def scaled_px(pixels, percent):
    return (pixels * percent + 50) // 100


def scaled_strips():
    """{file name: (width, height)} of the strips at the larger scales."""
    out = {}
    for name in SHOWN:
        w, h = STRIPS[name + '.bmp']
        for percent in LARGER_SCALES:
            frame = scaled_px(w // 3, percent)
            out[f'{name}.scale-{percent}.png'] = (3 * frame, scaled_px(h, percent))
    return out


def read_bmp24(data):
    """Returns (width, height, rows) with rows top-down as lists of (r, g, b); raises ValueError."""
    if len(data) < 54 or data[:2] != b'BM':
        raise ValueError('not a BMP file')
    file_size, off_bits = struct.unpack_from('<I4xI', data, 2)
    if file_size != len(data):
        raise ValueError(f'header says {file_size} bytes, file has {len(data)}')
    size, w, h, planes, bpp, compression = struct.unpack_from('<IiiHHI', data, 14)
    if size != 40:
        raise ValueError(f'info header of {size} bytes, want a 40-byte BITMAPINFOHEADER')
    if bpp != 24:
        raise ValueError(f'{bpp} bits per pixel, want 24')
    if compression != 0 or planes != 1:
        raise ValueError('compressed or not single-plane')
    if h <= 0 or w <= 0:
        raise ValueError(f'size {w} x {h}: want positive width and a bottom-up (positive) height')
    stride = (w * 3 + 3) // 4 * 4
    if off_bits < 54 or off_bits + stride * h > len(data):
        raise ValueError('pixel data outside the file')
    rows = []
    for y in range(h - 1, -1, -1):
        line = data[off_bits + y * stride: off_bits + y * stride + w * 3]
        rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, w * 3, 3)])
    return w, h, rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def read_png_rgb(data):
    """Returns (width, height, rows) of an 8-bit RGB PNG without interlace, rows top-down
    as lists of (r, g, b); raises ValueError for anything else."""
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG file')
    pos, head, idat = 8, None, b''
    while True:
        if pos + 12 > len(data):
            raise ValueError('PNG ends without IEND')
        length, kind = struct.unpack_from('>I4s', data, pos)
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise ValueError(f'{kind!r} chunk runs past the end of the file')
        if struct.unpack_from('>I', data, pos + 8 + length)[0] != zlib.crc32(kind + body):
            raise ValueError(f'{kind!r} chunk fails its CRC')
        pos += 12 + length
        if kind == b'IHDR':
            head = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            break
    if head is None:
        raise ValueError('PNG without IHDR')
    w, h, depth, colour, compression, filtering, interlace = head
    if (depth, colour) != (8, 2) or compression or filtering or interlace:
        raise ValueError(f'PNG of depth {depth}, colour type {colour}, interlace {interlace}: '
                         'want 8-bit RGB (colour type 2) without interlace')
    try:
        raw = zlib.decompress(idat)
    except zlib.error as e:
        raise ValueError(f'PNG pixels do not inflate: {e}')
    stride = w * 3
    if len(raw) != h * (stride + 1):
        raise ValueError(f'PNG pixels are {len(raw)} bytes, want {h * (stride + 1)}')
    rows, prior = [], bytearray(stride)
    for y in range(h):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up, corner = prior[i], (prior[i - 3] if i >= 3 else 0)
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, corner)) & 255
            elif kind != 0:
                raise ValueError(f'row {y}: unknown filter {kind}')
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, 3)])
        prior = line
    return w, h, rows


def check_strip(data, width, height, read=read_bmp24):
    """Faults of one three-frame strip, as a list of texts (empty: fine)."""
    try:
        w, h, rows = read(data)
    except ValueError as e:
        return [str(e)]
    if (w, h) != (width, height):
        return [f'size {w} x {h}, want {width} x {height}']
    fw = w // 3
    faults = []
    frames = []
    for f in range(3):
        x0 = f * fw
        px = [row[x0:x0 + fw] for row in rows]
        border = {(x, y) for x in range(fw) for y in (0, h - 1)} | {(x, y) for x in (0, fw - 1) for y in range(h)}
        bad = sum(1 for x, y in border if px[y][x] != BG)
        if bad:
            faults.append(f'frame {f}: {bad} border pixels are not RGB{BG}')
        if all(p == BG for r in px for p in r):
            faults.append(f'frame {f} is empty')
        frames.append(px)
    for a, b in ((0, 1), (0, 2), (1, 2)):
        if frames[a] == frames[b]:
            faults.append(f'frames {a} and {b} are identical')
    return faults


def check_icon_image(blob, size, bpp):
    """Faults of one icon image (PNG or DIB with XOR and AND masks)."""
    if blob[:8] == b'\x89PNG\r\n\x1a\n':
        if len(blob) < 33 or blob[12:16] != b'IHDR':
            return ['PNG without IHDR']
        w, h, depth, colour_type = struct.unpack_from('>IIBB', blob, 16)
        want = {32: (8, 6), 8: (8, 3)}[bpp]
        if (w, h) != (size, size) or (depth, colour_type) != want:
            return [f'PNG is {w} x {h}, depth {depth}, colour type {colour_type}']
        return []
    if len(blob) < 40:
        return ['image shorter than its header']
    hsize, w, h, planes, bits, compression = struct.unpack_from('<IiiHHI', blob, 0)
    colours = struct.unpack_from('<I', blob, 32)[0]
    if hsize != 40 or (w, h) != (size, 2 * size) or bits != bpp or compression != 0 or planes != 1:
        return [f'DIB header: size {hsize}, {w} x {h}, {bits} bpp, compression {compression}, '
                f'planes {planes} (want {size} x {2 * size}, {bpp} bpp, uncompressed)']
    table = 4 * (colours or 256) if bpp == 8 else 0
    if bpp == 8 and colours > 256:
        return [f'{colours} palette entries']
    xor = (size * bpp + 31) // 32 * 4 * size
    mask = (size + 31) // 32 * 4 * size
    if len(blob) < 40 + table + xor + mask:
        return [f'{len(blob)} bytes, too short for pixels and mask ({40 + table + xor + mask})']
    if bpp == 32 and not any(blob[40 + i] for i in range(3, xor, 4)):
        # all-zero alpha makes Windows ignore the alpha channel
        return ['32-bit image has no alpha']
    return []


def check_icon(data, sizes=ICON_SIZES):
    """Faults of the icon file: one image per size in 8 and in 32 bits."""
    if len(data) < 6:
        return ['not an icon file']
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    if reserved != 0 or kind != 1:
        return ['not an icon file']
    if len(data) < 6 + 16 * count:
        return ['directory runs past the end of the file']
    faults = []
    seen = []
    for i in range(count):
        w, h, ncol, res, planes, bits, length, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        size = w or 256
        name = f'image {i} ({size} px, {bits} bpp)'
        if w != h or ncol != 0 or res != 0 or planes != 1:
            faults.append(f'{name}: bad directory entry')
        if offset + length > len(data) or offset < 6 + 16 * count:
            faults.append(f'{name}: data outside the file')
            continue
        faults += [f'{name}: {f}' for f in check_icon_image(data[offset:offset + length], size, bits)]
        seen.append((size, bits))
    want = sorted((s, b) for s in sizes for b in (8, 32))
    if sorted(seen) != want or count != len(want):
        faults.append(f'images {sorted(seen)}, want {want}')
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    res = argv[1] if len(argv) > 1 else os.path.join(here, '..', '..', 'launcher', 'res')
    failed = False
    checks = [(name, lambda d, s=size: check_strip(d, *s)) for name, size in STRIPS.items()]
    checks += [(name, lambda d, s=size: check_strip(d, *s, read=read_png_rgb))
               for name, size in scaled_strips().items()]
    checks.append((ICON, check_icon))
    for name, check in checks:
        path = os.path.join(res, name)
        try:
            with open(path, 'rb') as f:
                faults = check(f.read())
        except OSError as e:
            faults = [e.strerror]
        for fault in faults:
            print(f'{name}: {fault}')
        failed |= bool(faults)
    print('art FAILED' if failed else 'art OK')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
