#!/bin/bash
# Tallyhook end to end: a game script, played by scripthost (the stand-in engine), makes a
# Statistics object whose reports reach a collector on a loopback port.
#   tools/demo-plugin.sh [PLUGIN [SCRIPTHOST]]
# By default the shipped plug-in, dist/win32/Tallyhook.dll, in the i686 scripthost: a
# 32-bit process, as in the engine, run through tools/wine-run32. The collector is
# dist/win64/collector.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
plugin=${1:-dist/win32/Tallyhook.dll}
host=${2:-build/win32/tools/scripthost/scripthost.exe}
collector=dist/win64/collector.exe
for f in "$plugin" "$host" "$collector"; do
  [ -f "$f" ] || { echo "demo-plugin: $f is missing (run make build)" >&2; exit 1; }
done
# Runs 32-bit and 64-bit programs alike.
wine_run=tools/wine-run32

work=$(mktemp -d)
collector_pid=
cleanup() {
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Windows sees the Linux root as drive Z:.
windows_path() { echo "Z:${1//\//\\}"; }

reports=$work/reports.jsonl
$wine_run "$collector" 127.0.0.1 0 "$(windows_path "$reports")" >"$work/collector.out" 2>&1 &
collector_pid=$!
port=
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/collector.out")
  [ -n "$port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo-plugin: the collector did not start" >&2
  cat "$work/collector.out" >&2
  exit 1
fi
url="http://127.0.0.1:$port/stats/report"
echo "-- collector.exe listening on 127.0.0.1:$port"

sed "s|@SERVER_URL@|$url|" tools/scripthost/demo.script >"$work/demo.script"
echo "-- the game script (tools/scripthost/demo.script):"
grep -v '^\s*#' "$work/demo.script" | sed 's/^/     /'
echo "-- $host $plugin ($(i686-w64-mingw32-objdump -f "$plugin" | sed -n 's/.*file format //p')), each command's outcome:"
$wine_run "$host" "$plugin" <"$work/demo.script" | sed 's/^/     /'

# The last reports may still be on their way into the file: two sends and four Ticks.
for _ in $(seq 1 30); do
  [ "$(wc -l <"$reports" 2>/dev/null || echo 0)" -ge 6 ] && break
  sleep 0.1
done
kill "$collector_pid" 2>/dev/null || true
wait "$collector_pid" 2>/dev/null || true
collector_pid=

echo "-- what the collector received:"
sed 's/^/     /' "$work/collector.out"
count=$(wc -l <"$reports" 2>/dev/null || echo 0)
ticks=$(grep -c '"message": "Tick"' "$reports" || true)
echo "-- $count reports ($ticks of them \"Tick\") in the collector's file, one JSON object a line"
# Two sends and a Tick every second for 3.5 s.
[ "$count" -ge 5 ] || { echo "demo-plugin: expected at least 5 reports" >&2; exit 1; }
