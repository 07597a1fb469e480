#!/bin/bash
# Makes a Wine prefix draw Chinese text the way Windows does; usage:
#   mirror-windows-fonts.sh <tools/wine-run>   (TALLY_WINEPREFIX selects the prefix)
# On Windows, Han characters missing from Arial (the caption) and Tahoma (tool tips)
# are drawn with a CJK font. A Wine prefix here has none of the Windows fonts: it
# draws both faces with the system's DejaVu Sans, which has no Han characters and no
# font link, so Chinese shows as boxes (Arial becomes Liberation Sans where that is
# installed: the same). Linking these faces to WenQuanYi Zen Hei adds the Han
# characters and leaves the Latin ones as they are.
set -eu
for face in 'DejaVu Sans' 'Liberation Sans'; do
  "$1" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v "$face" /t REG_MULTI_SZ /d 'wqy-zenhei.ttc,WenQuanYi Zen Hei' /f >/dev/null
done
