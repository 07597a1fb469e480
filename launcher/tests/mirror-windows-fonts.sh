#!/bin/bash
# Makes a Wine prefix draw Chinese text the way Windows does; usage:
#   mirror-windows-fonts.sh <tools/wine-run>   (TALLY_WINEPREFIX selects the prefix)
# On Windows, Han characters missing from Arial (the caption) and Tahoma (tool tips)
# are drawn with a CJK font. A Wine prefix here has none of the Windows fonts: it
# draws both faces with the system's DejaVu Sans, which has no Han characters and no
# font link, so Chinese shows as boxes. Linking DejaVu Sans to WenQuanYi Zen Hei
# adds the Han characters and leaves the Latin ones as they are.
set -eu
"$1" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v 'DejaVu Sans' /t REG_MULTI_SZ /d 'wqy-zenhei.ttc,WenQuanYi Zen Hei' /f >/dev/null
