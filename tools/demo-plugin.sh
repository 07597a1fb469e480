#!/bin/bash
# Tallyhook end to end: a game script, played by scripthost (the stand-in engine), makes a
# Statistics object whose reports reach the studio's report server (tallyserver, SQLite)
# on a loopback port; then what the server stored.
#   tools/demo-plugin.sh [PLUGIN [SCRIPTHOST [SERVER]]]
# By default the shipped plug-in, dist/win32/Tallyhook.dll, in the i686 scripthost: a
# 32-bit process, as in the engine, run through tools/wine-run32; the server is
# dist/linux/tallyserver.
set -euo pipefail
cd "$(dirname "$0")/.."
plugin=${1:-dist/win32/Tallyhook.dll}
host=${2:-build/win32/tools/scripthost/scripthost.exe}
server=${3:-dist/linux/tallyserver}
for f in "$plugin" "$host" "$server"; do
  [ -f "$f" ] || { echo "demo-plugin: $f is missing (run make build)" >&2; exit 1; }
done
# Runs 32-bit and 64-bit programs alike.
wine_run=tools/wine-run32

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

db=$work/reports.sqlite3
"$server" --listen 127.0.0.1:0 --database "$db" --no-dashboard >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo-plugin: the report server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi
url="http://127.0.0.1:$port/collect"
echo "-- tallyserver listening on 127.0.0.1:$port, storing in SQLite"

sed "s|@SERVER_URL@|$url|" tools/scripthost/demo.script >"$work/demo.script"
echo "-- the game script (tools/scripthost/demo.script):"
grep -v '^\s*#' "$work/demo.script" | sed 's/^/     /'
echo "-- $host $plugin ($(i686-w64-mingw32-objdump -f "$plugin" | sed -n 's/.*file format //p')), each command's outcome:"
$wine_run "$host" "$plugin" <"$work/demo.script" | sed 's/^/     /'

# Every report answered 200 is stored; the last ones may still be on their way: two sends
# and four Ticks. Emulated 32-bit threads on a busy machine may take many seconds.
count() { sqlite3 "$db" "SELECT count(*) FROM reports" 2>/dev/null || echo 0; }
for _ in $(seq 1 300); do
  [ "$(count)" -ge 6 ] && break
  sleep 0.1
done
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=

echo "-- the server's log:"
sed 's/^/     /' "$work/server.log"
echo "-- what it stored (reports table; the raw body is kept beside these columns):"
sqlite3 -box "$db" "SELECT id, strftime('%H:%M:%f', received_at / 1000.0, 'unixepoch') AS received,
  message, chapter, language, game_version AS version, windowed, locale, code_page,
  os_name, os_build, os_bits, memory_bytes, screen_width || 'x' || screen_height AS screen,
  substr(machine_hash, 1, 8) AS hash FROM reports ORDER BY id" | sed 's/^/     /'
echo "-- the first report's body as kept: byte for byte as received, except the value of \"hash\": the server"
echo "   keeps the keyed id there (the hash column above shows its first digits), never the MD5 the plug-in sent:"
sqlite3 "$db" "SELECT CAST(raw_body AS TEXT) FROM reports ORDER BY id LIMIT 1" | sed 's/^/     /'
reports=$(sqlite3 "$db" "SELECT count(*) FROM reports")
ticks=$(sqlite3 "$db" "SELECT count(*) FROM reports WHERE message = 'Tick'")
echo "-- $reports reports ($ticks of them \"Tick\") stored"
# Two sends and a Tick every second for 3.5 s.
[ "$reports" -ge 5 ] || { echo "demo-plugin: expected at least 5 reports" >&2; exit 1; }
