#!/bin/bash
# Shows the launcher as a player first sees it: runs Startgate.exe in a sample game
# folder on a virtual display and saves screenshots under build/demo/, then chooses
# English and shows what that did (package copied, choice recorded, game started):
#   launcher-normal.png         the language dialog as it opens
#   launcher-english-hover.png  the pointer resting on the English flag
#   launcher-<N>dpi.png         the dialog on a display scaled to N DPI (96, 120, 144, 192)
#   usage: tools/demo-launcher.sh [path/to/Startgate.exe]   (default dist/win32/Startgate.exe,
#   what ships: a 32-bit program, run through tools/wine-run32)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/dist/win32/Startgate.exe}")
out=$root/build/demo
game=$out/game
[ -f "$exe" ] || { echo "demo-launcher: no $exe (run make first)" >&2; exit 1; }

# A sample game folder: the launcher, its language packages, and a stand-in for the game
# in bin\ that notes where it was started (built with the launcher's tests).
rm -rf "$game"
mkdir -p "$game/languages" "$game/bin"
cp "$exe" "$game/Startgate.exe"
standin=
for s in "$root"/build/*/launcher/tests/startgate_game_standin.exe; do
  if [ -f "$s" ]; then standin=$s; break; fi
done
[ -n "$standin" ] && cp "$standin" "$game/bin/Game.exe"
echo "english package" >"$game/languages/xlanguage_en.dcp"
echo "chinese package" >"$game/languages/xlanguage_nz.dcp"
echo "older package" >"$game/xlanguage_en.dcp"

# The test tree's probe, if built, tells Wine where the pointer really is (below).
probe=
for p in "$root/build/win64/launcher/tests/startgate_probe.exe" "$root"/build/*/launcher/tests/startgate_probe.exe; do
  if [ -f "$p" ]; then probe=$p; break; fi
done

export TALLY_WINEPREFIX=$root/build/wineprefix-demo
# Room for the dialog at 192 DPI, twice its size at 96 DPI.
export TALLY_SCREEN=2048x1536x24
export DEMO_GAME=$game DEMO_OUT=$out DEMO_PROBE=$probe ROOT=$root
# One namespace for every Wine process of the display, 32-bit and 64-bit alike.
"$root/tools/with-i386" "$root/tools/with-display" bash -c '
  set -euo pipefail
  wine_run=$ROOT/tools/wine-run32
  set_dpi() {
    "$wine_run" reg add "HKCU\\Control Panel\\Desktop" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
  }
  trap "set_dpi 96" EXIT

  # Starts the launcher with nothing chosen yet and the pointer away from where the
  # dialog opens; sets launcher, X, Y, WIDTH, HEIGHT (the dialog) and crop.
  open_dialog() {
    "$wine_run" reg delete "HKCU\\Software\\Velmora\\Startgate" /f >/dev/null 2>&1 || true
    # Wine learns of a pointer moved outside its windows only when a program asks.
    xdotool mousemove 4 4 mousemove 3 3
    if [ -n "$DEMO_PROBE" ]; then
      "$wine_run" "Z:${DEMO_PROBE//\//\\}" Startgate.exe >/dev/null
    else
      echo "demo-launcher: no startgate_probe.exe built; a shot may show a flag hovered" >&2
    fi
    cd "$DEMO_GAME"
    "$wine_run" "Z:${DEMO_GAME//\//\\}\\Startgate.exe" &
    launcher=$!
    # The dialog is the launcher'"'"'s largest visible window.
    local dialog=
    for _ in $(seq 150); do
      for w in $(xdotool search --onlyvisible --class startgate 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$WIDTH" -gt 400 ]; then dialog=$w; break 2; fi
      done
      sleep 0.2
    done
    [ -n "$dialog" ] || { echo "demo-launcher: the dialog did not show" >&2; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    crop="$((WIDTH + 40))x$((HEIGHT + 40))+$((X - 20))+$((Y - 20))"
    sleep 1
  }

  # Escape closes the dialog without choosing anything.
  close_dialog() {
    xdotool key Escape
    for _ in $(seq 50); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.2; done
    kill "$launcher" 2>/dev/null || true
  }

  set_dpi 96
  open_dialog
  import -window root -crop "$crop" +repage "$DEMO_OUT/launcher-normal.png"
  # The English flag sits at 156, 46 dialog units (426 x 184 units in all) and is
  # 181 pixels square.
  ex=$((X + 156 * WIDTH / 426 + 90))
  ey=$((Y + 46 * HEIGHT / 184 + 90))
  xdotool mousemove "$ex" "$ey"
  sleep 1.5  # the hover frame at once, the tool tip after its delay
  import -window root -crop "$crop" +repage "$DEMO_OUT/launcher-english-hover.png"
  close_dialog

  for dpi in 96 120 144 192; do
    set_dpi "$dpi"
    open_dialog
    import -window root -crop "$crop" +repage "$DEMO_OUT/launcher-${dpi}dpi.png"
    close_dialog
  done

  # A click on English chooses it: the launcher ends and starts the game.
  set_dpi 96
  open_dialog
  xdotool mousemove "$((X + 156 * WIDTH / 426 + 90))" "$((Y + 46 * HEIGHT / 184 + 90))"
  sleep 0.5
  xdotool click 1
  for _ in $(seq 150); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$launcher" 2>/dev/null; then
    kill "$launcher" 2>/dev/null || true
    echo "demo-launcher: the launcher did not end after the click on English" >&2
    exit 1
  fi
  echo "-- English chosen; the choice the launcher recorded:"
  "$wine_run" reg query "HKCU\\Software\\Velmora\\Startgate\\PrivateSettings" /v LanguageSelected |
    tr -d "\r" | sed -n "s/^ */     /p"
  for _ in $(seq 50); do [ -s "$DEMO_GAME/bin/started.txt" ] && break; sleep 0.2; done
'
echo "-- the sample game folder afterwards (xlanguage_en.dcp now the English package):"
(cd "$game" && find . -type f ! -name '*.exe' ! -name started.txt | sort | while read -r f; do
  echo "     $f: $(head -c 40 "$f")"
done)
if [ -s "$game/bin/started.txt" ]; then
  echo "-- the game was started: $(cut -f1 "$game/bin/started.txt" | head -n1) (its working directory)"
else
  echo "demo-launcher: the game was not started" >&2
  exit 1
fi
echo "launcher screenshots: $out/launcher-normal.png $out/launcher-english-hover.png"
echo "  and at 96, 120, 144 and 192 DPI: $out/launcher-{96,120,144,192}dpi.png"
