#!/usr/bin/python3
"""Startgate.exe end to end under wine64 on a virtual display (run it through
tools/with-display).

  flow     first run shows the dialog; a real click on the English flag swaps the
           packages, records the choice and starts the game from the launcher folder
           (started from another directory); a second run starts the game without a
           window; a renamed copy shows the dialog again; Escape and the close button
           change nothing.
  drawing  the window's pixels: the dialog's size in Windows' font metrics, every
           button's normal, hovered and pressed frame as the art has it, the dark
           borderless background, the white caption moving and retitling with the
           hovered language and leaving no trace of a longer text, the close button's
           hover leaving the caption alone.
  opens    the first run shows the dialog and Escape ends it: a copy of the launcher (a
           signed one, say) still starts and draws.
  scaling  the same layout at 96, 120, 144 and 192 DPI: each button shows the art drawn
           for the nearest scale (100, 150 or 200 %), pixel for pixel where that is the
           display's (96, 144, 192 DPI), each flag fills the same share of its button,
           the art and the three captions are whole, the English caption sits at the
           same share of the dialog's width, hover swaps the frame and moves the
           caption. Needs a screen of 2048 x 1536.

Screenshots of what was checked go to --shots.
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageStat

BACKGROUND = (34, 34, 34)
PACKAGES = ["xlanguage_en.dcp", "xlanguage_fr.dcp", "xlanguage_it.dcp",
            "xlanguage_de.dcp", "xlanguage_nz.dcp", "xlanguage_pt.dcp"]
OTHER_PACKAGE = "xlanguage_es.dcp"
ENGLISH, SPANISH, CHINESE, CLOSE, CAPTION = 1001, 1003, 1004, 2, 90210
STRIPS = {ENGLISH: "english.bmp", SPANISH: "spanish.bmp", CHINESE: "chinese.bmp", CLOSE: "close.bmp"}
# The scales, in percent, that these strips are also drawn for (NAME.scale-PERCENT.png).
LARGER_ART = (150, 200)
SETTINGS = r"HKCU\Software\Velmora"
# How long a check waits for the window to show what it asks for. Generous: on a loaded
# machine, and under emulation, each look through the probe takes seconds.
PATIENCE = 90


class Failed(Exception):
    pass


class Bitmap:
    """A 24-bit BMP file: pixel(x, y) as (r, g, b), top row 0."""

    def __init__(self, path):
        data = open(path, "rb").read()
        offset = int.from_bytes(data[10:14], "little")
        self.width = int.from_bytes(data[18:22], "little", signed=True)
        height = int.from_bytes(data[22:26], "little", signed=True)
        self.height = abs(height)
        self.bottom_up = height > 0
        if int.from_bytes(data[28:30], "little") != 24:
            raise Failed(f"{path} is not a 24-bit bitmap")
        self.stride = (self.width * 3 + 3) & ~3
        self.data = data[offset:]

    def pixel(self, x, y):
        row = self.height - 1 - y if self.bottom_up else y
        i = row * self.stride + x * 3
        b, g, r = self.data[i:i + 3]
        return (r, g, b)


class Screen:
    """One capture of the whole X screen."""

    def __init__(self):
        ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        fields, pos = [], 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[pos + 1:]
        self.ppm = ppm

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def image(self):
        return Image.open(io.BytesIO(self.ppm)).convert("RGB")

    def save(self, path, rect, margin=16):
        left, top, right, bottom = rect
        crop = f"{right - left + 2 * margin}x{bottom - top + 2 * margin}+{left - margin}+{top - margin}"
        subprocess.run(["convert", "ppm:-", "-crop", crop, "+repage", path], input=self.ppm, check=True)


def inside(x, y, rect):
    return rect[0] <= x < rect[2] and rect[1] <= y < rect[3]


class Launcher:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="startgate-e2e-")
        self.failures = []
        self.holder = None

    def hold_session(self):
        """Keeps one idle Windows program running until release_session, so that Wine's
        session (its server and desktop) lasts from one run of the launcher to the next.
        A new session believes the pointer to be in the middle of the screen, whatever X
        says, and the English flag lies there: a dialog opening then would take the pointer
        for hovering it. Between runs a busy machine leaves time enough for a session to end."""
        self.holder = subprocess.Popen([self.args.wine_run, "cmd", "/c", "pause"], cwd=self.tmp,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    def release_session(self):
        if self.holder:
            self.holder.stdin.close()  # pause takes the end of its input for a key
            try:
                self.holder.wait(60)
            except subprocess.TimeoutExpired:
                self.holder.kill()

    # --- the Windows side -------------------------------------------------
    def wine(self, *command, cwd=None):
        """Runs a Windows program to its end and gives its standard output. The output
        goes through a file: Wine's helper processes may inherit and keep a pipe open."""
        with tempfile.TemporaryFile() as out:
            subprocess.run([self.args.wine_run, *command], cwd=cwd or self.tmp, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=2 * PATIENCE)
            out.seek(0)
            return out.read().decode("utf-8", "replace")

    @staticmethod
    def winpath(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def launch(self, exe, cwd):
        return subprocess.Popen([self.args.wine_run, self.winpath(exe)], cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def probe(self, image):
        out = self.wine(self.winpath(self.args.probe), image)
        return json.loads(out) if out.strip() else {"dialogs": [], "tips": []}

    def wait_dialog(self, image, proc, timeout=2 * PATIENCE):
        end = time.time() + timeout
        while time.time() < end:
            if proc.poll() is not None:
                raise Failed(f"{image} ended without showing its dialog")
            found = self.probe(image)["dialogs"]
            if found and len(found[0]["controls"]) == 5:
                return found[0]
            time.sleep(0.2)
        raise Failed(f"{image} showed no dialog within {timeout} s")

    def setting(self, app):
        """The LanguageSelected value as reg query shows it, e.g. ('REG_DWORD', 1), or None."""
        out = self.wine("reg", "query", rf"{SETTINGS}\{app}\PrivateSettings", "/v", "LanguageSelected")
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "LanguageSelected":
                return (parts[1], int(parts[2], 0))
        return None

    def forget(self, app):
        self.wine("reg", "delete", rf"{SETTINGS}\{app}", "/f")

    def set_dpi(self, dpi):
        """The display scale of programs started from now on (Windows' LogPixels)."""
        self.wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                  "/d", str(dpi), "/f")

    def park_pointer(self):
        """The pointer in the screen's corner, away from any dialog. Wine learns of a
        pointer moved outside its windows only when asked for it (within a session: see
        hold_session)."""
        def parked():
            self.xdo("mousemove", 4, 4)
            self.xdo("mousemove", 3, 3)
            return self.probe("Startgate.exe").get("cursor") == [3, 3]
        return wait_for(parked, PATIENCE)

    # --- the Linux side ---------------------------------------------------
    @staticmethod
    def xdo(*command):
        subprocess.run(["xdotool", *map(str, command)], check=True)

    def point_at(self, control, via=None):
        """Moves the pointer to the middle of control; via (a point) first, as a hand
        on a mouse passes over the background between two buttons."""
        if via:
            self.xdo("mousemove", *via)
            time.sleep(0.1)
        left, top, right, bottom = control["rect"]
        self.xdo("mousemove", (left + right) // 2, (top + bottom) // 2)

    def make_game(self, name):
        game = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(game, "languages"))
        os.makedirs(os.path.join(game, "bin"))
        shutil.copy(self.args.startgate, os.path.join(game, "Startgate.exe"))
        shutil.copy(self.args.standin, os.path.join(game, "bin", "Game.exe"))
        for package in PACKAGES:
            write(os.path.join(game, package), "old copy")
        write(os.path.join(game, OTHER_PACKAGE), "spanish extras")
        write(os.path.join(game, "languages", "xlanguage_en.dcp"), "english package")
        write(os.path.join(game, "languages", "xlanguage_nz.dcp"), "chinese package")
        return game

    def check(self, what, ok, detail=""):
        line = ("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else "")
        print(line, flush=True)
        if not ok:
            self.failures.append(line)
        return ok

    def ends(self, proc, timeout=PATIENCE):
        try:
            proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            proc.kill()
            return False


def write(path, text):
    with open(path, "w") as out:
        out.write(text)


def snapshot(folder):
    """Every file under folder with its contents, but the stand-in game itself."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name != "Game.exe":
                files[os.path.relpath(path, folder)] = open(path, "rb").read()
    return files


def starts(game):
    """The working directories the stand-in game was started in, in order."""
    record = os.path.join(game, "bin", "started.txt")
    if not os.path.exists(record):
        return []
    return [line.split("\t")[0] for line in open(record, encoding="utf-8").read().splitlines()]


def same_dir(a, b):
    return a.rstrip("\\").lower() == b.rstrip("\\").lower()


def wait_for(condition, timeout=5.0):
    end = time.time() + timeout
    while True:
        value = condition()
        if value or time.time() >= end:
            return value
        time.sleep(0.1)


# ---------------------------------------------------------------------------
def case_flow(t):
    elsewhere = os.path.join(t.tmp, "elsewhere")
    os.makedirs(os.path.join(elsewhere, "languages"))
    for package in PACKAGES:  # decoys: a relative path would act on these
        write(os.path.join(elsewhere, package), "decoy")
    write(os.path.join(elsewhere, "languages", "xlanguage_en.dcp"), "decoy")
    decoys = snapshot(elsewhere)
    game = t.make_game("game")
    t.set_dpi(96)
    t.forget("Startgate")
    t.forget("Launcher2")

    # First run, from another working directory: the dialog, then a click on English.
    proc = t.launch(os.path.join(game, "Startgate.exe"), cwd=elsewhere)
    dialog = t.wait_dialog("Startgate.exe", proc)
    t.check("first run shows the dialog, nothing recorded yet", t.setting("Startgate") is None)
    controls = {c["id"]: c for c in dialog["controls"]}
    t.point_at(controls[ENGLISH])
    time.sleep(0.3)
    t.xdo("click", 1)
    t.check("a click on English ends the launcher", t.ends(proc))
    for package in PACKAGES:
        path = os.path.join(game, package)
        if package == "xlanguage_en.dcp":
            t.check("English package copied over the older copy",
                    os.path.exists(path) and open(path).read() == "english package")
        else:
            t.check(f"{package} deleted", not os.path.exists(path))
    t.check("another language's file kept", open(os.path.join(game, OTHER_PACKAGE)).read() == "spanish extras")
    t.check("the working directory's files untouched", snapshot(elsewhere) == decoys)
    t.check("LanguageSelected = 1 (REG_DWORD)", t.setting("Startgate") == ("REG_DWORD", 1), t.setting("Startgate"))
    started = wait_for(lambda: starts(game), PATIENCE)
    t.check("game started once, from the launcher folder",
            len(started) == 1 and same_dir(started[0], t.winpath(game)), started)

    # Second run: the game at once, no window, no package touched.
    before = snapshot(game)
    del before[os.path.join("bin", "started.txt")]
    proc = t.launch(os.path.join(game, "Startgate.exe"), cwd=elsewhere)
    t.check("second run ends by itself, without a dialog", t.ends(proc))
    started = wait_for(lambda: len(starts(game)) == 2 and starts(game), PATIENCE)
    t.check("second run starts the game from the launcher folder",
            started and same_dir(started[1], t.winpath(game)), started)
    after = snapshot(game)
    del after[os.path.join("bin", "started.txt")]
    t.check("second run touches no package", after == before)
    t.check("second run keeps LanguageSelected = 1", t.setting("Startgate") == ("REG_DWORD", 1))

    # A renamed copy has a setting of its own: the dialog again. Escape changes nothing.
    shutil.copy(os.path.join(game, "Startgate.exe"), os.path.join(game, "Launcher2.exe"))
    before = snapshot(game)
    proc = t.launch(os.path.join(game, "Launcher2.exe"), cwd=game)
    t.wait_dialog("Launcher2.exe", proc)
    t.check("renamed copy shows the dialog", True)
    t.xdo("key", "Escape")
    t.check("Escape ends the launcher", t.ends(proc))
    t.check("Escape touches no file and starts nothing", snapshot(game) == before)
    t.check("Escape records nothing", t.setting("Launcher2") is None)

    # The close button on a first run changes nothing either.
    fresh = t.make_game("fresh")
    t.forget("Startgate")
    before = snapshot(fresh)
    proc = t.launch(os.path.join(fresh, "Startgate.exe"), cwd=fresh)
    dialog = t.wait_dialog("Startgate.exe", proc)
    t.point_at({c["id"]: c for c in dialog["controls"]}[CLOSE])
    time.sleep(0.3)
    t.xdo("click", 1)
    t.check("the close button ends the launcher", t.ends(proc))
    t.check("the close button touches no file and starts nothing", snapshot(fresh) == before)
    t.check("the close button records nothing", t.setting("Startgate") is None)


def case_opens(t):
    game = t.make_game("game")
    t.set_dpi(96)
    t.forget("Startgate")
    proc = t.launch(os.path.join(game, "Startgate.exe"), cwd=game)
    t.wait_dialog("Startgate.exe", proc)
    t.check("the first run shows the dialog", True)
    t.xdo("key", "Escape")
    t.check("Escape ends the launcher", t.ends(proc))


def han_glyphs(screen, rect, count):
    """Whether the white ink in rect makes count glyphs with strokes in their middle.
    A font without the characters draws an empty box for each instead."""
    def ink(x, y):
        return min(screen.pixel(x, y)) > 128
    points = [(x, y) for y in range(rect[1], rect[3]) for x in range(rect[0], rect[2]) if ink(x, y)]
    if not points:
        return False
    left, right = min(x for x, _ in points), max(x for x, _ in points) + 1
    top, bottom = min(y for _, y in points), max(y for _, y in points) + 1
    width, height = (right - left) / count, bottom - top
    for i in range(count):
        # The middle half of the glyph's cell, away from where a box's edges are.
        x0, x1 = int(left + i * width + width / 4), int(left + i * width + 3 * width / 4)
        y0, y1 = top + height // 4, bottom - height // 4
        if not any(ink(x, y) for y in range(y0, y1) for x in range(x0, x1)):
            return False
    return True


# ---------------------------------------------------------------------------
def case_drawing(t):
    strips = {cid: Bitmap(os.path.join(t.args.art, name)) for cid, name in STRIPS.items()}
    game = t.make_game("game")
    t.forget("Startgate")
    t.set_dpi(96)
    t.check("pointer parked outside the dialog", t.park_pointer())
    proc = t.launch(os.path.join(game, "Startgate.exe"), cwd=game)
    dialog = t.wait_dialog("Startgate.exe", proc)
    controls = {c["id"]: c for c in dialog["controls"]}
    drect = dialog["rect"]

    def tips():
        return [tip["rect"] for tip in t.probe("Startgate.exe")["tips"]]

    def frame_misses(screen, cid, frame, masks=()):
        """Pixels of button cid on screen that differ from frame of its strip."""
        strip = strips[cid]
        width = strip.width // 3
        left, top = controls[cid]["rect"][:2]
        misses = 0
        for y in range(strip.height):
            for x in range(width):
                if any(inside(left + x, top + y, m) for m in masks):
                    continue
                misses += screen.pixel(left + x, top + y) != strip.pixel(frame * width + x, y)
        return misses

    def shows(cid, frame, timeout=PATIENCE):
        def now():
            # A tool tip shown or hidden while the screen is taken is masked either way.
            masks = tips()
            screen = Screen()
            return frame_misses(screen, cid, frame, masks + tips()) == 0
        return wait_for(now, timeout)

    def caption_is(text, left, timeout=PATIENCE):
        def now():
            label = {c["id"]: c for c in t.probe("Startgate.exe")["dialogs"][0]["controls"]}[CAPTION]
            return label["text"] == text and label["inParent"][:2] == [left, 27]
        return wait_for(now, timeout)

    # The first display.
    first = Screen()
    screen_w, screen_h = first.width, first.height
    style = dialog["style"] & 0xFFFFFFFF
    popup, visible, frame = 0x80000000, 0x10000000, 0x00CF0000  # WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, ...
    t.check("dialog is a visible popup without caption, frame or system menu",
            style & popup and style & visible and not style & frame, hex(style))
    centre = ((drect[0] + drect[2]) / 2, (drect[1] + drect[3]) / 2)
    t.check("dialog is centred on the screen",
            abs(centre[0] - screen_w / 2) <= 1 and abs(centre[1] - screen_h / 2) <= 1, (drect, screen_w, screen_h))
    # The template's "MS Shell Dlg" at weight 700 is Windows' Tahoma Bold 8: dialog base
    # units of 7 x 13 pixels at 96 DPI.
    size = (drect[2] - drect[0], drect[3] - drect[1])
    t.check("dialog is 426 x 184 dialog units of Tahoma Bold 8, about 746 x 299 pixels",
            abs(size[0] - 746) <= 3 and abs(size[1] - 299) <= 3, size)
    for cid in STRIPS:
        strip = strips[cid]
        r = controls[cid]["rect"]
        t.check(f"button {cid} is one frame in size",
                (r[2] - r[0], r[3] - r[1]) == (strip.width // 3, strip.height), r)
        t.check(f"button {cid} shows its normal frame", shows(cid, 0))
    label = controls[CAPTION]
    t.check("caption reads 'Select Language' at 250, 27",
            label["text"] == "Select Language" and label["inParent"] == [250, 27, 600, 80], label)
    screen = Screen()
    buttons = [controls[cid]["rect"] for cid in STRIPS]
    stray, grey, white = 0, 0, 0
    for y in range(drect[1], drect[3]):
        for x in range(drect[0], drect[2]):
            if any(inside(x, y, b) for b in buttons):
                continue
            p = screen.pixel(x, y)
            if inside(x, y, label["rect"]):
                grey += not (p[0] == p[1] == p[2] and p[0] >= 34)
                white += p == (255, 255, 255)
            else:
                stray += p != BACKGROUND
    t.check("background is the dark colour everywhere, no border", stray == 0, f"{stray} other pixels")
    t.check("caption is white text without a box", grey == 0 and white > 100, (grey, white))
    screen.save(os.path.join(t.args.shots, "normal.png"), drect)

    # Hovering English: its tool tip, its hovered frame, its caption. The tip first: it
    # hides again 5 s after it shows, and a probe on a loaded machine may take longer than
    # that and look too early or too late; each look that finds none brings the pointer in
    # anew, which shows the tip again.
    def english_tip():
        if not wait_for(tips, 10):
            t.point_at(controls[ENGLISH], via=(controls[ENGLISH]["rect"][0], drect[3] - 10))
            return False
        return True
    t.point_at(controls[ENGLISH])
    t.check("English shows its tool tip", wait_for(english_tip, PATIENCE))
    t.check("hovered English shows its hovered frame", shows(ENGLISH, 2))
    t.check("hovering English retitles the caption and moves it to 220",
            caption_is("Select Language", 220))
    # The tip may hide while the screen is taken: masked where it was before or after.
    reference_masks = tips()
    reference = Screen()
    reference_masks += tips()
    reference.save(os.path.join(t.args.shots, "english-hover.png"), drect)

    # Pressed: the middle frame; released elsewhere: no click.
    t.xdo("mousedown", 1)
    t.check("pressed English shows its pressed frame", shows(ENGLISH, 1))
    t.xdo("mousemove", 3, 3)
    time.sleep(0.2)
    t.xdo("mouseup", 1)
    time.sleep(0.5)
    t.check("released outside the button, nothing is chosen",
            proc.poll() is None and not starts(game) and t.setting("Startgate") is None)

    # Spanish's longer text, then English again: no trace of the longer one.
    below = drect[3] - 10  # the background under the buttons
    t.point_at(controls[SPANISH], via=(controls[SPANISH]["rect"][0], below))
    t.check("hovered Spanish shows its hovered frame", shows(SPANISH, 2))
    t.check("hovering Spanish retitles the caption and moves it to 190",
            caption_is("Selecciona un Lenguaje", 190))
    Screen().save(os.path.join(t.args.shots, "spanish-hover.png"), drect)
    t.point_at(controls[ENGLISH], via=(controls[ENGLISH]["rect"][0], below))
    t.check("back on English: its hovered frame", shows(ENGLISH, 2))
    t.check("back on English: its caption at 220", caption_is("Select Language", 220))
    t.check("Spanish shows its normal frame again", shows(SPANISH, 0))

    def traces():
        screen, masks = Screen(), reference_masks + tips()
        return sum(screen.pixel(x, y) != reference.pixel(x, y)
                   for y in range(drect[1], drect[3]) for x in range(drect[0], drect[2])
                   if not any(inside(x, y, m) for m in masks))
    t.check("the dialog looks as it did on the first English hover: no trace of the longer text",
            wait_for(lambda: traces() == 0, PATIENCE), f"{traces()} pixels differ")

    # Chinese, and its caption in Chinese letters.
    t.point_at(controls[CHINESE], via=(controls[CHINESE]["rect"][0], below))
    t.check("hovered Chinese shows its hovered frame", shows(CHINESE, 2))
    t.check("hovering Chinese retitles the caption and moves it to 260",
            caption_is("\u9009\u62e9\u8bed\u8a00", 260))
    t.check("English shows its normal frame again", shows(ENGLISH, 0))
    screen = Screen()
    screen.save(os.path.join(t.args.shots, "chinese-hover.png"), drect)
    t.check("the Chinese caption is drawn in Chinese letters, not four boxes",
            han_glyphs(screen, {c["id"]: c for c in t.probe("Startgate.exe")["dialogs"][0]["controls"]}[CAPTION]
                            ["rect"], 4))

    # The close button: its own hovered frame, the caption stays, no tool tip.
    t.point_at(controls[CLOSE])
    t.check("hovered close button shows its hovered frame", shows(CLOSE, 2))
    time.sleep(1.5)  # longer than the tool tip's delay
    t.check("hovering the close button leaves the caption as it was", caption_is("\u9009\u62e9\u8bed\u8a00", 260, 0))
    t.check("the close button shows no tool tip", not tips())

    t.xdo("key", "Escape")
    t.check("Escape ends the launcher", t.ends(proc))
    t.check("nothing was chosen", not starts(game) and t.setting("Startgate") is None)


# ---------------------------------------------------------------------------
SCALES = (96, 120, 144, 192)
CAPTIONS = {ENGLISH: ("Select Language", 220), SPANISH: ("Selecciona un Lenguaje", 190),
            CHINESE: ("\u9009\u62e9\u8bed\u8a00", 260)}


def scaled(pixels, dpi):
    """pixels at 96 DPI at the scale of dpi, rounded as Windows' MulDiv does."""
    return (pixels * dpi + 48) // 96


def art_box(image):
    """The box of what is not background in image, as shares of its width and height."""
    plain = Image.new("RGB", image.size, BACKGROUND)
    mask = ImageChops.difference(image, plain).convert("L").point(lambda v: 255 if v > 24 else 0)
    box = mask.getbbox()
    return tuple(v / image.size[i % 2] for i, v in enumerate(box)) if box else None


def nearest_art(dpi):
    """The percent of the art that the launcher draws at dpi: the nearest of the strips'
    own (100) and the larger ones, a tie going to the larger."""
    return min((100, *LARGER_ART), key=lambda percent: (abs(percent * 96 - dpi * 100), -percent))


def load_art(folder):
    """The strips the dialog shows, by button and percent."""
    art = {}
    for cid, name in STRIPS.items():
        art[cid, 100] = Image.open(os.path.join(folder, name)).convert("RGB")
        for percent in LARGER_ART:
            larger = name.replace(".bmp", f".scale-{percent}.png")
            art[cid, percent] = Image.open(os.path.join(folder, larger)).convert("RGB")
    return art


def frame_compared(image, rect, strip, frame, masks=()):
    """rect of image, and frame of strip stretched to rect's size as Wine's halftone
    stretch makes it (interpolated; a box filter misses its enlargements by a mean of 4);
    the parts of rect under masks (screen rectangles) show the expected pixels in both."""
    width = strip.width // 3
    size = (rect[2] - rect[0], rect[3] - rect[1])
    expected = strip.crop((frame * width, 0, frame * width + width, strip.height))
    if expected.size != size:
        expected = expected.resize(size, Image.BILINEAR)
    shown = image.crop(rect)
    for m in masks:
        box = (max(m[0], rect[0]) - rect[0], max(m[1], rect[1]) - rect[1],
               min(m[2], rect[2]) - rect[0], min(m[3], rect[3]) - rect[1])
        if box[0] < box[2] and box[1] < box[3]:
            shown.paste(expected.crop(box), box[:2])
    return shown, expected


def frame_difference(image, rect, strip, frame, masks=()):
    """Mean difference, per channel, between rect of image and frame of strip stretched
    to rect's size; the parts of rect under masks (screen rectangles) are left out."""
    shown, expected = frame_compared(image, rect, strip, frame, masks)
    return sum(ImageStat.Stat(ImageChops.difference(expected, shown)).mean) / 3


def frame_misses(image, rect, strip, frame, masks=()):
    """The pixels of rect of image, outside masks, unlike frame of strip (of rect's size)."""
    shown, expected = frame_compared(image, rect, strip, frame, masks)
    return sum(1 for v in ImageChops.difference(expected, shown).convert("L").getdata() if v)


def ink_box(image, rect, masks=()):
    """The box of white caption ink inside rect (screen coordinates), outside masks."""
    r, g, b = image.crop(rect).split()
    ink = ImageChops.darker(ImageChops.darker(r, g), b).point(lambda v: 255 if v > 128 else 0)
    for m in masks:
        ink.paste(0, (m[0] - rect[0], m[1] - rect[1], m[2] - rect[0], m[3] - rect[1]))
    box = ink.getbbox()
    return (box[0] + rect[0], box[1] + rect[1], box[2] + rect[0], box[3] + rect[1]) if box else None


class Look:
    """One look at the running launcher: the screen, taken between two probes of its
    windows, so that a tool tip shown or hidden meanwhile is masked either way."""

    def __init__(self, t, before):
        self.screen = Screen()
        self.after = t.probe("Startgate.exe")
        self.image = self.screen.image()
        self.tips = [tip["rect"] for probe in (before, self.after) for tip in probe["tips"]]

    def control(self, cid):
        """What the second probe found of control cid, or None."""
        dialogs = self.after["dialogs"]
        return {c["id"]: c for c in dialogs[0]["controls"]}.get(cid) if dialogs else None


def watch(t, condition, timeout=PATIENCE):
    """Looks at the launcher until condition(look) holds or timeout passes: the last look,
    and whether it held. A look's first probe is the previous look's second: probes are
    what takes long."""
    end = time.time() + timeout
    before = t.probe("Startgate.exe")
    while True:
        look = Look(t, before)
        if condition(look):
            return look, True
        if time.time() >= end:
            return look, False
        before = look.after
        time.sleep(0.1)


def case_scaling(t):
    art = load_art(t.args.art)
    game = t.make_game("game")
    at_96 = {}  # what the 96 DPI run measured, for the later scales
    try:
        for dpi in SCALES:
            at = f"{dpi} DPI:"
            # The art drawn: the nearest scale's, unscaled where that is this one.
            percent = nearest_art(dpi)
            strips = {cid: art[cid, percent] for cid in STRIPS}
            unscaled = percent * 96 == dpi * 100
            drawn_as = f"from the {percent} % art " + ("pixel for pixel" if unscaled else "stretched")
            t.forget("Startgate")
            t.set_dpi(dpi)
            t.check(f"{at} pointer parked outside the dialog", t.park_pointer())
            proc = t.launch(os.path.join(game, "Startgate.exe"), cwd=game)
            dialog = t.wait_dialog("Startgate.exe", proc)
            controls = {c["id"]: c for c in dialog["controls"]}
            drect = dialog["rect"]
            buttons = [tuple(controls[cid]["rect"]) for cid in STRIPS]

            def frame_shown(look, cid, frame):
                """Whether look shows frame of button cid's strip (pixel for pixel where the
                art is drawn unscaled, else stretched and unlike the other frames), and what
                was measured."""
                rect = tuple(controls[cid]["rect"])
                differences = [frame_difference(look.image, rect, strips[cid], f, look.tips) for f in range(3)]
                detail = {"differences": [round(d, 2) for d in differences], "tips": look.tips}
                if unscaled:
                    detail["misses"] = frame_misses(look.image, rect, strips[cid], frame, look.tips)
                    return detail["misses"] == 0, detail
                return differences[frame] < 4 and all(differences[frame] * 2 < d
                                                      for f, d in enumerate(differences) if f != frame), detail

            def failed_shot(look, what):
                look.screen.save(os.path.join(t.args.shots, f"scale-{dpi}-{what}-failed.png"), drect)

            # The first display: each button one frame at this scale, its art whole and
            # filling the same share of it as in the strip.
            look, shown = watch(t, lambda look: all(frame_shown(look, cid, 0)[0] for cid in STRIPS))
            t.check(f"{at} dialog shows every button's normal frame {drawn_as}", shown,
                    {cid: frame_shown(look, cid, 0)[1] for cid in STRIPS})
            if not shown:
                failed_shot(look, "normal")
            for cid, strip in strips.items():
                rect = tuple(controls[cid]["rect"])
                frame = strip.crop((0, 0, strip.width // 3, strip.height))
                design = art[cid, 100]
                t.check(f"{at} button {cid} is one frame at {dpi}/96 of the strip's size",
                        (rect[2] - rect[0], rect[3] - rect[1])
                        == (scaled(design.width // 3, dpi), scaled(design.height, dpi)), rect)
                t.check(f"{at} button {cid} lies wholly inside the dialog",
                        drect[0] <= rect[0] and drect[1] <= rect[1] and rect[2] <= drect[2] and rect[3] <= drect[3])
                # Within one pixel of the art: a stretch softens the art's edges.
                shown, drawn = art_box(look.image.crop(rect)), art_box(frame)
                t.check(f"{at} the art fills the same share of button {cid} as of its frame",
                        shown and max(abs(a - b) for a, b in zip(shown, drawn)) <= 1 / frame.width + 0.005,
                        (shown, drawn))
            look.screen.save(os.path.join(t.args.shots, f"scale-{dpi}.png"), drect)

            # Hover: each language's hovered frame, and its caption, moved, whole, and as
            # wide as the 96 DPI one at this scale. Each waits until the window has drawn
            # all of that: the label repaints after it has moved.
            for cid, (text, x) in CAPTIONS.items():
                place = [scaled(x, dpi), scaled(27, dpi)]

                def caption_moved(look):
                    label = look.control(CAPTION)
                    return bool(label) and label["text"] == text and label["inParent"][:2] == place

                def caption_ink(look):
                    label = look.control(CAPTION)
                    rect = label["rect"] if label else None
                    ink = ink_box(look.image, rect, buttons) if rect else None
                    whole = bool(ink) and (rect[0] <= ink[0] and rect[1] < ink[1] and ink[2] < rect[2] - 1
                                           and ink[3] < rect[3] - 1)
                    return whole, ink, rect

                t.point_at(controls[cid], via=(controls[cid]["rect"][0], drect[3] - 5))
                look, _ = watch(t, lambda look: frame_shown(look, cid, 2)[0] and caption_moved(look)
                                and caption_ink(look)[0])
                shown, detail = frame_shown(look, cid, 2)
                t.check(f"{at} hovered {cid} shows its hovered frame {drawn_as}", shown, detail)
                if not shown:
                    failed_shot(look, f"{cid}-hovered")
                t.check(f"{at} hovering {cid} retitles the caption and moves it to {place}", caption_moved(look),
                        look.control(CAPTION))
                whole, ink, rect = caption_ink(look)
                t.check(f"{at} the caption of {cid} is drawn inside its label, not cut", whole, (ink, rect))
                if not ink:
                    continue
                width = ink[2] - ink[0]
                if dpi == 96:
                    at_96[cid] = width
                else:
                    t.check(f"{at} the caption of {cid} is {dpi}/96 as wide as at 96 DPI",
                            abs(width / (at_96[cid] * dpi / 96) - 1) < 0.08, (width, at_96[cid]))
                if cid == ENGLISH:
                    # Dialog units are whole pixels of the dialog font, so the dialog's own
                    # width grows by a little more or less than dpi/96; the caption's place is
                    # measured against the width it would have at exactly dpi/96.
                    share = (ink[0] - drect[0]) / (drect[2] - drect[0])
                    if dpi == 96:
                        at_96["share"], at_96["width"] = share, drect[2] - drect[0]
                    else:
                        share = (ink[0] - drect[0]) / (at_96["width"] * dpi / 96)
                        t.check(f"{at} the English caption's left edge sits at the same share of the dialog's width",
                                abs(share - at_96["share"]) < 0.005, (share, at_96["share"]))
            look.screen.save(os.path.join(t.args.shots, f"scale-{dpi}-chinese-hover.png"), drect)
            t.xdo("key", "Escape")
            t.check(f"{at} Escape ends the launcher", t.ends(proc))
    finally:
        t.set_dpi(96)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=["flow", "drawing", "opens", "scaling"])
    parser.add_argument("--startgate", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--art", required=True, help="folder of the launcher's bitmap strips")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    t = Launcher(args)
    try:
        t.hold_session()
        {"flow": case_flow, "drawing": case_drawing, "opens": case_opens, "scaling": case_scaling}[args.case](t)
    except Failed as error:
        t.check(str(error), False)
    finally:
        t.release_session()
        shutil.rmtree(t.tmp, ignore_errors=True)
    # The failures again at the end, where a long log's tail shows them.
    print("\n".join([f"{args.case}: {len(t.failures)} failed"] + t.failures) if t.failures
          else f"{args.case}: all passed")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
