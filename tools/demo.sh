#!/bin/bash
# End-to-end demonstration: the shipped files, the plug-in posting reports to the report
# server, the launcher on a virtual display, and the studio's dashboard in a browser
# (last: the demo ends with the dashboard's screenshot path).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "make demo: checks the shipped files; a game script in a 32-bit engine stand-in (under Wine) posts its"
echo "reports through the plug-in to the report server; the launcher's first run on a virtual display; the"
echo "dashboard over a month of made-up players in a browser. A few minutes; screenshots go to build/demo/."
echo

echo "== Deliverables (dist/win32, what a studio ships)"
ls -l dist/win32
tools/check-deliverables dist/win32

if [ -x tools/demo-plugin.sh ]; then
  echo
  echo "== Tallyhook (dist/win32, in a 32-bit engine stand-in): a game script's reports reaching the studio's report server"
  tools/demo-plugin.sh
fi

if [ -x tools/demo-launcher.sh ]; then
  echo
  echo "== Startgate (dist/win32): first run in a sample game folder, English chosen"
  tools/demo-launcher.sh dist/win32/Startgate.exe
fi

echo
echo "== The studio's dashboard: a month of players, in a browser"
tools/demo-dashboard.sh

echo
echo "== Alerts and release markers: a rule fires into a local webhook receiver; a note on the chart"
tools/demo-alerts.sh
