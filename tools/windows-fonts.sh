#!/bin/bash
# Gives a Wine prefix the fonts a Windows player's screen has, metric for metric;
#   usage: windows-fonts.sh   (TALLY_WINEPREFIX selects the prefix; run on the display)
# - "MS Shell Dlg", the dialog font, is Tahoma on Windows. Wine's own Tahoma (fonts-wine)
#   lies outside the folders this Wine build searches, so it is linked into the prefix's
#   Fonts folder.
# - Arial resolves to Liberation Sans (fonts-liberation), which has Arial's metrics.
# - Han characters missing from these faces are drawn on Windows with a CJK font through
#   font linking; link both faces to WenQuanYi Zen Hei.
# Runs once per prefix: a marker holds this script's checksum, so a change runs it again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="${TALLY_WINEPREFIX:-$root/build/wineprefix}"
marker="$prefix/.windows-fonts"
sum=$(sha1sum <"$0" | cut -d' ' -f1)
[ "$(cat "$marker" 2>/dev/null)" = "$sum" ] && exit 0

links='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for face in Tahoma 'Liberation Sans'; do
  # The first run of wine-run also makes the prefix.
  "$root/tools/wine-run" reg add "$links" /v "$face" /t REG_MULTI_SZ /d 'wqy-zenhei.ttc,WenQuanYi Zen Hei' /f >/dev/null
done
for file in tahoma.ttf tahomabd.ttf; do
  ln -sf "/usr/share/wine/fonts/$file" "$prefix/drive_c/windows/Fonts/$file"
done
echo "$sum" >"$marker"
