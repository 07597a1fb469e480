#!/usr/bin/python3
"""Draws the launcher's button strips and its icon into launcher/res/.

Everything is drawn from scratch with PIL: flags from their construction
sheets, words with the DejaVu and WenQuanYi fonts. Each frame is drawn at
SS times its size and box-filtered down, so edges are anti-aliased against
the dialog's background colour, and pixels outside the art stay exactly that
colour. The output is deterministic: same PIL, FreeType and zlib, same bytes.

Each strip is a 24-bit BMP at its design size (96 DPI); the strips the dialog
shows are drawn again at 150 % and 200 % of it, from the same shapes, as PNG
files NAME.scale-PERCENT.png, for displays scaled that far.

  /usr/bin/python3 tools/art/make_art.py            write launcher/res/*
  /usr/bin/python3 tools/art/make_art.py --out DIR  write elsewhere
  /usr/bin/python3 tools/art/make_art.py --check    fail if launcher/res/ is stale
"""
import argparse
import io
import math
import os
import struct
import sys
import zlib

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

BG = (34, 34, 34)
SS = 8  # supersampling factor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RES_DIR = os.path.join(ROOT, 'launcher', 'res')
LATIN_FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf'
CJK_FONT = '/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc'


# ---------------------------------------------------------------- helpers

def star_points(cx, cy, r_outer, angle=-math.pi / 2, points=5):
    """A regular five-pointed star; `angle` is the direction of one tip."""
    r_inner = r_outer * math.sin(math.radians(18)) / math.sin(math.radians(126))
    pts = []
    for i in range(points * 2):
        r = r_outer if i % 2 == 0 else r_inner
        a = angle + i * math.pi / points
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def band(p0, p1, d0, d1, extend=0.0):
    """Quadrilateral between offsets d0 and d1 (perpendicular) of segment p0-p1."""
    (x0, y0), (x1, y1) = p0, p1
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    nx, ny = -uy, ux
    x0, y0 = x0 - ux * extend, y0 - uy * extend
    x1, y1 = x1 + ux * extend, y1 + uy * extend
    return [(x0 + nx * d0, y0 + ny * d0), (x1 + nx * d0, y1 + ny * d0),
            (x1 + nx * d1, y1 + ny * d1), (x0 + nx * d1, y0 + ny * d1)]


def ellipse(draw, cx, cy, rx, ry, **kw):
    draw.ellipse([cx - rx, cy - ry, cx + rx, cy + ry], **kw)


def hexrgb(s):
    return tuple(int(s[i:i + 2], 16) for i in (1, 3, 5))


def solid(size, colour):
    return Image.new('RGB', size, colour)


# ---------------------------------------------------------------- flags
# Each flag function draws a flag of W x H pixels (already supersampled).

def flag_us(W, H):
    red, blue = hexrgb('#B22234'), hexrgb('#3C3B6E')
    im = solid((W, H), (255, 255, 255))
    d = ImageDraw.Draw(im)
    s = H / 13
    for i in range(0, 13, 2):
        d.rectangle([0, round(i * s), W, round((i + 1) * s) - 1], fill=red)
    cw, ch = 0.76 * H, 7 * s
    d.rectangle([0, 0, round(cw) - 1, round(ch) - 1], fill=blue)
    e, g = ch / 10, cw / 12
    r = 0.0616 * H / 2
    for row in range(1, 10):
        cols = (1, 3, 5, 7, 9, 11) if row % 2 else (2, 4, 6, 8, 10)
        for c in cols:
            d.polygon(star_points(c * g, row * e, r), fill=(255, 255, 255))
    return im


def flag_uk(W, H):
    """Union Flag in its 3:5 land proportion, counterchanged saltire."""
    blue, red, white = hexrgb('#012169'), hexrgb('#C8102E'), (255, 255, 255)
    im = solid((W, H), blue)
    d = ImageDraw.Draw(im)
    u = H / 30  # construction unit: the height is 30 units
    diag = [((0, 0), (W, H)), ((W, 0), (0, H))]
    for p0, p1 in diag:
        d.polygon(band(p0, p1, -3 * u, 3 * u, extend=4 * u), fill=white)
    # The red saltire lies on one side of each diagonal, turning with the
    # quadrant: on the hoist's upper arm it is below the broad white.
    lines = Image.new('L', (W, H), 0)
    dl = ImageDraw.Draw(lines)
    for p0, p1 in diag:
        dl.polygon(band(p0, p1, -2 * u, 2 * u, extend=4 * u), fill=255)
    tri = Image.new('L', (W, H), 0)
    dt = ImageDraw.Draw(tri)
    cx, cy = W / 2, H / 2
    dt.polygon([(cx, cy), (0, cy), (0, 0)], fill=255)
    dt.polygon([(cx, cy), (cx, 0), (W, 0)], fill=255)
    dt.polygon([(cx, cy), (W, cy), (W, H)], fill=255)
    dt.polygon([(cx, cy), (cx, H), (0, H)], fill=255)
    im.paste(red, (0, 0, W, H), ImageChops.multiply(lines, tri))
    d.rectangle([cx - 5 * u, 0, cx + 5 * u, H], fill=white)
    d.rectangle([0, cy - 5 * u, W, cy + 5 * u], fill=white)
    d.rectangle([cx - 3 * u, 0, cx + 3 * u, H], fill=red)
    d.rectangle([0, cy - 3 * u, W, cy + 3 * u], fill=red)
    return im


def flag_china(W, H):
    red, yellow = hexrgb('#EE1C25'), hexrgb('#FFFF00')
    im = solid((W, H), red)
    d = ImageDraw.Draw(im)
    u = H / 20  # the hoist quarter is a 15 x 10 grid of these
    d.polygon(star_points(5 * u, 5 * u, 3 * u), fill=yellow)
    for gx, gy in ((10, 2), (12, 4), (12, 7), (10, 9)):
        # each small star points one tip at the big star's centre
        a = math.atan2(5 - gy, 5 - gx)
        d.polygon(star_points(gx * u, gy * u, 1 * u, angle=a), fill=yellow)
    return im


def vertical_tricolour(W, H, colours):
    im = solid((W, H), colours[0])
    d = ImageDraw.Draw(im)
    for i, c in enumerate(colours):
        d.rectangle([round(i * W / 3), 0, round((i + 1) * W / 3), H], fill=c)
    return im


def flag_france(W, H):
    return vertical_tricolour(W, H, [hexrgb('#0055A4'), (255, 255, 255), hexrgb('#EF4135')])


def flag_italy(W, H):
    return vertical_tricolour(W, H, [hexrgb('#009246'), (255, 255, 255), hexrgb('#CE2B37')])


def flag_germany(W, H):
    im = solid((W, H), (0, 0, 0))
    d = ImageDraw.Draw(im)
    d.rectangle([0, round(H / 3), W, round(2 * H / 3)], fill=hexrgb('#DD0000'))
    d.rectangle([0, round(2 * H / 3), W, H], fill=hexrgb('#FFCE00'))
    return im


def flag_argentina(W, H):
    sky, sun, brown = hexrgb('#74ACDF'), hexrgb('#F6B40E'), hexrgb('#85340A')
    im = solid((W, H), sky)
    d = ImageDraw.Draw(im)
    d.rectangle([0, round(H / 3), W, round(2 * H / 3)], fill=(255, 255, 255))
    cx, cy = W / 2, H / 2
    b = H / 3
    face = 0.20 * b
    # 32 rays, straight and (drawn slimmer) flaming ones alternating
    for i in range(32):
        a = i * math.pi / 16 - math.pi / 2
        long_ray = i % 2 == 0
        r_out = (0.43 if long_ray else 0.38) * b
        half = math.pi / (40 if long_ray else 64)
        pts = [(cx + face * 0.9 * math.cos(a - half * 2.2), cy + face * 0.9 * math.sin(a - half * 2.2)),
               (cx + r_out * math.cos(a), cy + r_out * math.sin(a)),
               (cx + face * 0.9 * math.cos(a + half * 2.2), cy + face * 0.9 * math.sin(a + half * 2.2))]
        d.polygon(pts, fill=sun)
    ellipse(d, cx, cy, face * 1.05, face * 1.05, fill=brown)
    ellipse(d, cx, cy, face * 0.92, face * 0.92, fill=sun)
    return im


def flag_spain(W, H):
    red, yellow = hexrgb('#AA151B'), hexrgb('#F1BF00')
    im = solid((W, H), red)
    d = ImageDraw.Draw(im)
    d.rectangle([0, round(H / 4), W, round(3 * H / 4)], fill=yellow)
    # Simplified arms: crowned quartered shield between two crowned pillars,
    # 2/5 of the height tall, its axis half a height from the hoist.
    ax, ay = H / 2, H / 2
    h = 0.4 * H
    top, bottom = ay - h / 2, ay + h / 2
    sw = 0.30 * h           # half the shield's width
    st = top + 0.30 * h     # shield top
    sb = bottom - 0.02 * h  # shield point
    gold, silver, crimson = hexrgb('#C8A417'), hexrgb('#E8E8E8'), hexrgb('#AD1519')
    dark = hexrgb('#5A3A0A')
    # pillars
    for px in (ax - sw - 0.18 * h, ax + sw + 0.18 * h):
        pw = 0.055 * h
        d.rectangle([px - pw, st + 0.04 * h, px + pw, sb - 0.08 * h], fill=silver, outline=dark, width=max(1, round(0.012 * h)))
        d.rectangle([px - pw * 1.5, sb - 0.12 * h, px + pw * 1.5, sb - 0.05 * h], fill=gold)
        d.rectangle([px - pw * 1.5, st - 0.02 * h, px + pw * 1.5, st + 0.05 * h], fill=gold)
        d.rectangle([px - pw * 1.9, st + 0.30 * h, px + pw * 1.9, st + 0.38 * h], fill=crimson)
    # crown
    cb = st - 0.03 * h
    d.polygon([(ax - sw * 0.9, cb), (ax - sw * 1.05, top + 0.10 * h), (ax - sw * 0.45, top + 0.16 * h),
               (ax, top + 0.04 * h), (ax + sw * 0.45, top + 0.16 * h), (ax + sw * 1.05, top + 0.10 * h),
               (ax + sw * 0.9, cb)], fill=gold, outline=dark)
    d.rectangle([ax - sw * 0.9, cb - 0.06 * h, ax + sw * 0.9, cb], fill=crimson)
    # shield outline: square top, round point
    shield = Image.new('L', im.size, 0)
    ds = ImageDraw.Draw(shield)
    ds.rectangle([ax - sw, st, ax + sw, sb - sw], fill=255)
    ds.pieslice([ax - sw, sb - 2 * sw, ax + sw, sb], 0, 180, fill=255)
    q = Image.new('RGB', im.size, crimson)
    dq = ImageDraw.Draw(q)
    mid_y = (st + sb) / 2 - 0.05 * h
    dq.rectangle([ax - sw, st, ax, mid_y], fill=crimson)          # Castile
    dq.rectangle([ax, st, ax + sw, mid_y], fill=silver)           # Leon
    dq.rectangle([ax - sw, mid_y, ax, sb], fill=gold)             # Aragon
    for i in range(4):
        x0 = ax - sw + (2 * i + 0.6) * sw / 8
        dq.rectangle([x0, mid_y, x0 + sw / 8, sb], fill=crimson)
    dq.rectangle([ax, mid_y, ax + sw, sb], fill=crimson)          # Navarre
    cs = sw * 0.28
    cy0 = (st + mid_y) / 2
    dq.rectangle([ax - sw / 2 - cs, cy0 - cs * 0.6, ax - sw / 2 + cs, cy0 + cs], fill=gold)
    dq.rectangle([ax - sw / 2 - cs * 0.35, cy0 - cs * 1.2, ax - sw / 2 + cs * 0.35, cy0], fill=gold)
    ellipse(dq, ax + sw / 2, cy0, cs * 0.9, cs, fill=hexrgb('#7E2A86'))
    ellipse(dq, ax + sw / 2, (mid_y + sb) / 2 - sw * 0.1, cs * 0.9, cs * 0.9, fill=gold)
    ellipse(dq, ax, mid_y, sw * 0.28, sw * 0.34, fill=hexrgb('#2B3990'), outline=crimson)
    im.paste(q, (0, 0), shield)
    edge = shield.filter(ImageFilter.MaxFilter(3))
    ring = ImageChops.subtract(edge, shield)
    im.paste(dark, (0, 0, W, H), ring)
    return im


def flag_brazil(W, H):
    green, yellow, blue = hexrgb('#009C3B'), hexrgb('#FFDF00'), hexrgb('#002776')
    im = solid((W, H), green)
    d = ImageDraw.Draw(im)
    m = W / 20  # module: the flag is 20 x 14 of them
    d.polygon([(1.7 * m, 7 * m), (10 * m, 1.7 * m), (18.3 * m, 7 * m), (10 * m, 12.3 * m)], fill=yellow)
    globe = Image.new('L', (W, H), 0)
    ellipse(ImageDraw.Draw(globe), 10 * m, 7 * m, 3.5 * m, 3.5 * m, fill=255)
    g = Image.new('RGB', (W, H), blue)
    dg = ImageDraw.Draw(g)
    # white band: arcs of radius 8 and 8.5 about a point 2 modules left
    # of the foot of the vertical diameter
    ax, ay = 8 * m, 14 * m
    ellipse(dg, ax, ay, 8.5 * m, 8.5 * m, fill=(255, 255, 255))
    ellipse(dg, ax, ay, 8.0 * m, 8.0 * m, fill=blue)
    for sx, sy, r in ((10.0, 9.6, .16), (10.0, 8.5, .13), (9.3, 9.1, .13), (10.6, 9.0, .12),
                      (10.3, 9.3, .08), (8.0, 9.5, .13), (12.1, 9.0, .13), (11.8, 10.0, .12),
                      (8.7, 10.4, .12), (7.4, 8.6, .11), (11.0, 10.6, .11), (12.8, 8.2, .11),
                      (9.0, 8.0, .10), (7.2, 7.6, .10)):
        ellipse(dg, sx * m, sy * m, r * m, r * m, fill=(255, 255, 255))
    im.paste(g, (0, 0), globe)
    return im


def flag_portugal(W, H):
    green, red, yellow = hexrgb('#006600'), hexrgb('#FF0000'), hexrgb('#FFFF00')
    blue, white = hexrgb('#003399'), (255, 255, 255)
    im = solid((W, H), red)
    d = ImageDraw.Draw(im)
    d.rectangle([0, 0, round(0.4 * W) - 1, H], fill=green)
    cx, cy = 0.4 * W, H / 2
    R = H / 4  # the armillary sphere is half the height across
    t = 0.035 * H
    # armillary sphere: outer ring, a tilted band and two meridians
    ellipse(d, cx, cy, R, R, outline=yellow, width=round(t))
    ellipse(d, cx, cy, R, R * 0.42, outline=yellow, width=round(t * 0.7))
    ellipse(d, cx, cy, R * 0.42, R, outline=yellow, width=round(t * 0.7))
    d.line([(cx - R * 0.98, cy - R * 0.2), (cx + R * 0.98, cy + R * 0.2)], fill=yellow, width=round(t * 0.7))
    # shield: red border with seven castles, white inner with five quinas
    sw, st, sb = 0.145 * H, cy - 0.16 * H, cy + 0.15 * H
    d.rectangle([cx - sw, st, cx + sw, sb - sw], fill=red)
    d.pieslice([cx - sw, sb - 2 * sw, cx + sw, sb], 0, 180, fill=red)
    b = sw * 0.3
    iw = sw - b
    d.rectangle([cx - iw, st + b, cx + iw, sb - sw], fill=white)
    d.pieslice([cx - iw, sb - 2 * sw + b, cx + iw, sb - b], 0, 180, fill=white)
    cs = b * 0.32
    for k in range(7):
        # castles round the border: three on top, two down each side
        if k < 3:
            px, py = cx + (k - 1) * sw * 0.72, st + b / 2
        elif k < 5:
            px, py = cx - sw + b / 2, st + b / 2 + (k - 2) * sw * 0.55
        else:
            px, py = cx + sw - b / 2, st + b / 2 + (k - 4) * sw * 0.55
        d.rectangle([px - cs, py - cs, px + cs, py + cs], fill=yellow)
    qs = iw * 0.22
    icy = (st + b + sb - b) / 2
    for qx, qy in ((0, 0), (-1, 0), (1, 0), (0, -1), (0, 1)):
        x, y = cx + qx * qs * 2.2, icy + qy * qs * 2.4
        d.rectangle([x - qs * 0.8, y - qs, x + qs * 0.8, y + qs * 0.6], fill=blue)
        d.pieslice([x - qs * 0.8, y - qs * 0.2, x + qs * 0.8, y + qs * 1.4], 0, 180, fill=blue)
    return im


# ---------------------------------------------------------------- strips

NORMAL, PRESSED, HOVER = 0, 1, 2

TEXT_NORMAL = (196, 196, 196)
TEXT_LIT = (255, 255, 255)
GLOW = (255, 246, 220)


def shade(im, lit):
    """Soft top-to-bottom light over a flag; dimmer when not lit."""
    w, h = im.size
    top, bottom = (1.08, 0.90) if lit else (0.90, 0.74)
    grad = Image.new('L', (1, h))
    # multiply works on 0..255 as 0..1, so the factors are stored / 1.25
    grad.putdata([round(255 * (top + (bottom - top) * y / max(1, h - 1)) / 1.25) for y in range(h)])
    grad = grad.resize((w, h))
    out = ImageChops.multiply(im, Image.merge('RGB', (grad, grad, grad)))
    return out.point(lambda v: min(255, round(v * 1.25)))


def place_flags(frame, flags, state, u):
    """flags: list of (draw function, x, y, w, h) in design pixels, back to front; u
    canvas pixels to a design pixel."""
    W, H = frame.size
    radius = round(2.5 * u)
    boxes = [tuple(round(v * u) for v in (x, y, x + w, y + h)) for _, x, y, w, h in flags]
    masks = []
    for x0, y0, x1, y1 in boxes:
        m = Image.new('L', (W, H), 0)
        ImageDraw.Draw(m).rounded_rectangle([x0, y0, x1 - 1, y1 - 1], radius=radius, fill=255)
        masks.append(m)
    if state == PRESSED:
        union = masks[0]
        for m in masks[1:]:
            union = ImageChops.lighter(union, m)
        glow = union.filter(ImageFilter.GaussianBlur(4.5 * u)).point(lambda v: min(255, round(v * 1.6)))
        frame.paste(GLOW, (0, 0, W, H), glow)
    for i, ((fn, *_), (x0, y0, x1, y1)) in enumerate(zip(flags, boxes)):
        if i > 0:
            # the front flag casts a soft shadow on the flag behind it only
            sh = masks[i].filter(ImageFilter.GaussianBlur(2.5 * u))
            sh = ImageChops.offset(sh, round(1.5 * u), round(1.5 * u))
            sh = ImageChops.multiply(sh, masks[i - 1]).point(lambda v: v * 6 // 10)
            frame.paste((0, 0, 0), (0, 0, W, H), sh)
        layer = Image.new('RGB', (W, H), BG)
        layer.paste(shade(fn(x1 - x0, y1 - y0), state != NORMAL), (x0, y0))
        frame.paste(layer, (0, 0), masks[i])
        if state == HOVER:
            rim = Image.new('L', (W, H), 0)
            ImageDraw.Draw(rim).rounded_rectangle([x0, y0, x1 - 1, y1 - 1], radius=radius,
                                                  outline=150, width=u)
            frame.paste((255, 255, 255), (0, 0, W, H), rim)


def draw_word(frame, text, cx, baseline, px, cjk, state, u):
    d = ImageDraw.Draw(frame)
    colour = TEXT_NORMAL if state == NORMAL else TEXT_LIT
    if cjk:
        font = ImageFont.truetype(CJK_FONT, round(px * u), index=0)
        # the CJK face has no bold; a thin stroke of the same colour gives it
        d.text((cx * u, baseline * u), text, font=font, fill=colour, anchor='ms',
               stroke_width=round(0.04 * px * u), stroke_fill=colour)
    else:
        font = ImageFont.truetype(LATIN_FONT, round(px * u))
        d.text((cx * u, baseline * u), text, font=font, fill=colour, anchor='ms')


def scaled_px(pixels, percent):
    """Design pixels at percent, rounded half up as the launcher's MulDiv rounds them."""
    return (pixels * percent + 50) // 100


def strip(frame_px, draw_frame, percent=100):
    """Three frames of frame_px design pixels, drawn at percent of that size: the
    launcher draws such a strip unscaled on a display of that scale."""
    size = scaled_px(frame_px, percent)
    u = SS * percent // 100
    out = Image.new('RGB', (size * 3, size), BG)
    for state in (NORMAL, PRESSED, HOVER):
        big = Image.new('RGB', (size * SS, size * SS), BG)
        draw_frame(big, state, u)
        out.paste(big.resize((size, size), Image.BOX), (state * size, 0))
    return out


def layout(boxes, state, cx, cy):
    """Hovered flags grow a little about the group's centre; pressed ones sink a pixel."""
    g = 1.04 if state == HOVER else 1.0
    dy = 1 if state == PRESSED else 0
    return [(fn, cx + (x - cx) * g, cy + (y - cy) * g + dy, w * g, h * g) for fn, x, y, w, h in boxes]


# Neighbouring buttons on the dialog overlap by a few pixels, so the art keeps
# clear of a frame's left and right edges.

def two_flag_strip(back, front, word, percent=100):
    F, flag_h, drop, max_w = 181, 52, 24, 140
    (fb, ab), (ff, af) = back, front
    wb, wf = flag_h * ab, flag_h * af
    overlap = max(16, wb + wf - max_w)
    left = (F - (wb + wf - overlap)) / 2
    top = 39
    boxes = [(fb, left, top, wb, flag_h), (ff, left + wb - overlap, top + drop, wf, flag_h)]

    def draw(frame, state, u):
        place_flags(frame, layout(boxes, state, F / 2, top + (flag_h + drop) / 2), state, u)
        draw_word(frame, word, F / 2, 144 + (state == PRESSED), 20, False, state, u)

    return strip(F, draw, percent)


def one_flag_strip(flag, word, cjk=False, percent=100):
    F, flag_h = 144, 60
    fn, aspect = flag
    top = 24
    boxes = [(fn, (F - flag_h * aspect) / 2, top, flag_h * aspect, flag_h)]

    def draw(frame, state, u):
        place_flags(frame, layout(boxes, state, F / 2, top + flag_h / 2), state, u)
        draw_word(frame, word, F / 2, (118 if cjk else 116) + (state == PRESSED),
                  24 if cjk else 18, cjk, state, u)

    return strip(F, draw, percent)


def close_strip(percent=100):
    F = 48
    red = (232, 36, 48)

    def draw(frame, state, u):
        W = frame.size[0]
        mask = Image.new('L', (W, W), 0)
        d = ImageDraw.Draw(mask)
        c, r, t = W / 2, 8 * u, 1.6 * u
        for sgn in (1, -1):
            d.polygon(band((c - r, c - sgn * r), (c + r, c + sgn * r), -t, t), fill=255)
            for ex, ey in ((c - r, c - sgn * r), (c + r, c + sgn * r)):
                ellipse(d, ex, ey, t, t, fill=255)
        if state == HOVER:
            glow = mask.filter(ImageFilter.GaussianBlur(4 * u)).point(lambda v: min(255, v * 2))
            frame.paste((200, 20, 30), (0, 0, W, W), glow)
        colour = (112, 112, 112) if state == NORMAL else red
        frame.paste(colour, (0, 0, W, W), mask)

    return strip(F, draw, percent)


# Each strip by its name, drawn at a percent of its design size.
STRIPS = {
    'english': lambda p: two_flag_strip((flag_us, 1.9), (flag_uk, 5 / 3), 'ENGLISH', p),
    'chinese': lambda p: one_flag_strip((flag_china, 1.5), '中文', True, p),
    'french': lambda p: one_flag_strip((flag_france, 1.5), 'FRANÇAIS', False, p),
    'italian': lambda p: one_flag_strip((flag_italy, 1.5), 'ITALIANO', False, p),
    'german': lambda p: one_flag_strip((flag_germany, 5 / 3), 'DEUTSCH', False, p),
    'portuguese': lambda p: two_flag_strip((flag_brazil, 10 / 7), (flag_portugal, 1.5), 'PORTUGUÊS', p),
    'spanish': lambda p: two_flag_strip((flag_argentina, 14 / 9), (flag_spain, 1.5), 'ESPAÑOL', p),
    'close': close_strip,
}
# The strips the dialog shows, drawn again for displays scaled by these percents: the
# launcher draws the nearest one, so words and edges stay sharp. PNG keeps them small.
SHOWN = ('english', 'spanish', 'chinese', 'close')
LARGER_SCALES = (150, 200)


# ---------------------------------------------------------------- icon

def diagonal_gradient(S, c0, c1):
    """c0 at the top left blending to c1 at the bottom right."""
    h = Image.linear_gradient('L').resize((S, S))
    v = h.transpose(Image.Transpose.ROTATE_90).transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    mix = ImageChops.add(h, v, scale=2)
    return Image.composite(Image.new('RGB', (S, S), c1), Image.new('RGB', (S, S), c0), mix)


def icon_rgba(size):
    """The launcher's icon: a golden gate whose arch opens on a globe."""
    S = size * SS
    small = size <= 24

    def px(units):
        # 32 units across; edges fall on whole pixels so small sizes stay crisp
        return round(units * size / 32) * SS

    left, right, top, base = px(3), px(29), px(1), px(31)
    wall = px(4) if size <= 16 else px(3.5 if small else 3)
    sill = px(4 if small else 3)
    width = right - left
    gate = Image.new('L', (S, S), 0)
    dg = ImageDraw.Draw(gate)
    dg.pieslice([left, top, right, top + width], 180, 360, fill=255)
    dg.rectangle([left, top + width // 2, right - 1, base - 1], fill=255)
    hole = Image.new('L', (S, S), 0)
    dh = ImageDraw.Draw(hole)
    il, ir, it = left + wall, right - wall, top + wall
    dh.pieslice([il, it, ir - 1, it + (ir - il)], 180, 360, fill=255)
    dh.rectangle([il, it + (ir - il) // 2, ir - 1, base - sill - 1], fill=255)

    im = Image.new('RGBA', (S, S), (0, 0, 0, 0))
    gold = diagonal_gradient(S, (255, 214, 102), (176, 112, 18))
    im.paste(gold, (0, 0), gate)
    # the doorway: night blue, lighter towards the threshold
    grad = Image.linear_gradient('L').resize((S, S))
    door = Image.composite(Image.new('RGB', (S, S), (34, 62, 128)), Image.new('RGB', (S, S), (10, 18, 48)), grad)
    im.paste(door, (0, 0), hole)

    # the globe stands in the doorway
    gr = (ir - il) / 2 - (0 if small else px(1.5))
    gx = (il + ir) / 2
    gy = base - sill - gr - (px(0.5) if not small else 0)
    globe = Image.new('L', (S, S), 0)
    ellipse(ImageDraw.Draw(globe), gx, gy, gr, gr, fill=255)
    globe = ImageChops.multiply(globe, hole)
    sea = Image.new('RGB', (S, S))
    ds = ImageDraw.Draw(sea)
    lo, hi = (18, 86, 190), (110, 196, 255)
    for k in range(32):
        f = k / 31
        col = tuple(round(lo[c] + (hi[c] - lo[c]) * f) for c in range(3))
        ellipse(ds, gx - gr * 0.3 * f, gy - gr * 0.3 * f, gr * (1 - 0.7 * f), gr * (1 - 0.7 * f), fill=col)
    grid = Image.new('L', (S, S), 0)
    dgr = ImageDraw.Draw(grid)
    if size >= 48:
        lw = round(size / 40 * SS)
        ellipse(dgr, gx, gy, gr * 0.42, gr, outline=255, width=lw)
        dgr.line([(gx, gy - gr), (gx, gy + gr)], fill=255, width=lw)
        for yy in (-0.5, 0, 0.5):
            half = gr * math.sqrt(1 - yy * yy)
            dgr.line([(gx - half, gy + yy * gr), (gx + half, gy + yy * gr)], fill=255, width=lw)
    else:
        # one-pixel lines centred on pixel centres, or they smear at this size
        cx = gx // SS * SS + SS / 2
        cy = gy // SS * SS + SS / 2
        dgr.rectangle([cx - SS / 2, gy - gr, cx + SS / 2 - 1, gy + gr], fill=255)
        dgr.rectangle([gx - gr, cy - SS / 2, gx + gr, cy + SS / 2 - 1], fill=255)
        if size >= 24:
            ellipse(dgr, cx, gy, gr * 0.5, gr, outline=255, width=SS)
    sea.paste((230, 246, 255), (0, 0), grid.point(lambda v: v * 85 // 100))
    if size >= 48:
        # a soft window reflection on the upper left of the globe
        gloss = Image.new('L', (S, S), 0)
        ellipse(ImageDraw.Draw(gloss), gx - gr * 0.32, gy - gr * 0.45, gr * 0.5, gr * 0.32, fill=90)
        gloss = gloss.filter(ImageFilter.GaussianBlur(gr * 0.12))
        sea.paste((255, 255, 255), (0, 0), gloss)
    im.paste(sea, (0, 0), globe)
    if size >= 32:
        # keystone at the crown of the arch
        kw, kt = px(2.2), px(0.5)
        kb = it + px(0.6)
        ImageDraw.Draw(im).polygon([(S / 2 - kw, top + kt), (S / 2 + kw, top + kt),
                                    (S / 2 + kw * 0.7, kb), (S / 2 - kw * 0.7, kb)],
                                   fill=(255, 230, 150, 255))

    # a dark rim so the gold reads on light and dark taskbars alike
    rim_px = SS * (1 if size <= 48 else 2)
    shape = gate.filter(ImageFilter.GaussianBlur(rim_px / 2)).point(lambda v: min(255, v * 3))
    out = Image.new('RGBA', (S, S), (0, 0, 0, 0))
    out.paste((70, 40, 6, 255), (0, 0), shape)
    out.alpha_composite(im)
    return out.resize((size, size), Image.BOX)


ICON_SIZES = (256, 48, 32, 24, 16)


def png_bytes(rgba):
    w, h = rgba.size
    raw = rgba.tobytes()
    rows = b''.join(b'\x00' + raw[y * w * 4:(y + 1) * w * 4] for y in range(h))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))


def and_mask(transparent, w, h):
    """1 bpp mask, bottom-up, rows padded to 32 bits; set = transparent."""
    stride = (w + 31) // 32 * 4
    out = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            if transparent[y * w + x]:
                row[x >> 3] |= 0x80 >> (x & 7)
        out += row
    return bytes(out)


def dib_header(w, h, bpp, image_size, colours):
    return struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, bpp, 0, image_size, 0, 0, colours, 0)


def dib32(rgba):
    w, h = rgba.size
    px = list(rgba.getdata())
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        for r, g, b, a in px[y * w:(y + 1) * w]:
            xor += bytes((b, g, r, a))
    mask = and_mask([p[3] == 0 for p in px], w, h)
    return dib_header(w, h, 32, len(xor) + len(mask), 0) + bytes(xor) + mask


def dib8(rgba):
    """256-colour image with a 1-bit mask: pixels under half opacity are cut."""
    w, h = rgba.size
    px = list(rgba.getdata())
    clear = [p[3] < 128 for p in px]
    opaque = Image.new('RGB', (w, h))
    opaque.putdata([(0, 0, 0) if c else p[:3] for p, c in zip(px, clear)])
    pal_im = opaque.quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    palette = pal_im.getpalette()[:255 * 3]
    palette += [0] * (255 * 3 - len(palette))
    palette += [0, 0, 0]  # index 255: black under the mask's transparent pixels
    idx = list(pal_im.getdata())
    stride = (w + 3) // 4 * 4
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(255 if clear[y * w + x] else idx[y * w + x] for x in range(w))
        xor += row + bytes(stride - w)
    table = b''.join(bytes((palette[i * 3 + 2], palette[i * 3 + 1], palette[i * 3], 0)) for i in range(256))
    mask = and_mask(clear, w, h)
    return dib_header(w, h, 8, len(xor) + len(mask), 256) + table + bytes(xor) + mask


def icon_bytes():
    images = {size: icon_rgba(size) for size in ICON_SIZES}
    entries = []
    for bpp in (32, 8):
        for size in ICON_SIZES:
            rgba = images[size]
            if bpp == 32:
                data = png_bytes(rgba) if size == 256 else dib32(rgba)
            else:
                data = dib8(rgba)
            entries.append((size, bpp, data))
    head = struct.pack('<HHH', 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    table, body = b'', b''
    for size, bpp, data in entries:
        dim = 0 if size == 256 else size
        table += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, bpp, len(data), offset + len(body))
        body += data
    return head + table + body


# ---------------------------------------------------------------- files

def bmp_bytes(im):
    """24-bit bottom-up BMP with a BITMAPINFOHEADER and no compression."""
    w, h = im.size
    stride = (w * 3 + 3) // 4 * 4
    raw = im.convert('RGB').tobytes()
    rows = []
    for y in range(h - 1, -1, -1):
        line = bytearray(raw[y * w * 3:(y + 1) * w * 3])
        line[0::3], line[2::3] = line[2::3], line[0::3]  # RGB -> BGR
        rows.append(bytes(line) + bytes(stride - w * 3))
    pixels = b''.join(rows)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    head = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def png_rgb_bytes(im):
    """8-bit RGB PNG, not interlaced, with PIL's adaptive row filters."""
    out = io.BytesIO()
    im.convert('RGB').save(out, 'PNG', optimize=True)
    return out.getvalue()


def build_all():
    files = {name + '.bmp': bmp_bytes(make(100)) for name, make in STRIPS.items()}
    for name in SHOWN:
        for percent in LARGER_SCALES:
            files[f'{name}.scale-{percent}.png'] = png_rgb_bytes(STRIPS[name](percent))
    files['startgate.ico'] = icon_bytes()
    return files


def main():
    ap = argparse.ArgumentParser(description='Draw the launcher\'s bitmaps and icon.')
    ap.add_argument('--out', default=RES_DIR, help='output folder (default: launcher/res)')
    ap.add_argument('--check', action='store_true',
                    help='write nothing; fail if the files in the output folder differ')
    args = ap.parse_args()
    files = build_all()
    if args.check:
        stale = []
        for name, data in files.items():
            path = os.path.join(args.out, name)
            if not os.path.exists(path) or open(path, 'rb').read() != data:
                stale.append(path)
        for path in stale:
            print(f'stale: {path}', file=sys.stderr)
        print('art is up to date' if not stale else 'run tools/art/make_art.py to redraw')
        return 1 if stale else 0
    os.makedirs(args.out, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(args.out, name), 'wb') as f:
            f.write(data)
        print(os.path.join(args.out, name))
    return 0


if __name__ == '__main__':
    sys.exit(main())
