#!/bin/bash
# The studio's dashboard: a month of made-up players (tallyseed, straight into SQLite),
# the report server with its dashboard behind a token, and the page in Debian's Chromium;
# then an analyst added on the command line signs in on the page, and the audit log says
# so. Saves screenshots under build/demo/ and prints the page's path last.
#   tools/demo-dashboard.sh [SERVER]   (default dist/linux/tallyserver)
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-dist/linux/tallyserver}
seed=build/linux/tallyseed
for f in "$server" "$seed"; do
  [ -x "$f" ] || { echo "demo-dashboard: $f is missing (run make build)" >&2; exit 1; }
done
mkdir -p build/demo
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

db=$work/reports.sqlite3
"$seed" --database "$db" --reports 60000 --days 30 --seed 7 2>&1 | sed 's/^/-- /'
# A token, as a studio would make one; the browser sends it as the password of the
# dashboard's sign-in (any user name).
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
TALLYSERVER_DASHBOARD_TOKEN=$token "$server" --listen 127.0.0.1:0 --dashboard 127.0.0.1:0 --database "$db" \
  >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*dashboard on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo-dashboard: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
# A few players right now, for the live view: reports posted as the plug-in posts them.
ingest=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
echo "-- 12 reports of 4 more machines posted now, as the plug-in posts them, for the live view: the page's"
echo "   totals are the seeded ones and these"
for i in $(seq 1 12); do
  curl -s -o /dev/null --data-binary "{\"hash\": \"d$((i % 4))d$((i % 4))d$((i % 4))\", \"capitulo\": \"2\", \"version\": \"1.2\", \"message\": \"Tick\"}" \
    "http://127.0.0.1:$ingest/collect"
done
sleep 2
echo "-- tallyserver's dashboard on http://127.0.0.1:$port/ (token required: TALLYSERVER_DASHBOARD_TOKEN)"
echo "-- without the token: HTTP $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/summary")"
echo "-- with it, the page's first answer:"
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/summary" | sed 's/^/     /'
echo

shot=build/demo/dashboard.png
# The whole page at a laptop's width, each view after a release alone, and the whole page
# at a phone's (390 px).
views=""
for view in live retention compare messages; do
  views="$views, {\"screenshot\": \"build/demo/dashboard-$view.png\", \"of\": \"section[aria-labelledby=$view-title]\"}"
done
plan=$(printf '{"url": "http://127.0.0.1:%s/", "token": "%s", "width": 1440, "steps": [{"read": true}, {"screenshot": "%s"}%s, {"width": 390}, {"read": true}, {"screenshot": "build/demo/dashboard-phone.png"}]}' \
  "$port" "$token" "$shot" "$views")
node tools/browser/dashboard.mjs "$plan" >"$work/browser.json"
/usr/bin/python3 - "$work/browser.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
read = result["reads"][0]
print(f"-- the page: {read['state']}, {read['texts']['total-machines']} machines, "
      f"{read['texts']['total-reports']} reports, median session {read['texts']['median-session']}")
print("-- chapter funnel: " + ", ".join(f"{c[0]}: {c[1]} ({c[2]})" for c in read["tables"]["chapters"]))
print("-- Windows versions: " + ", ".join(f"{w[0]} {w[2]}" for w in read["tables"]["windows"]))
print("-- messages: " + "; ".join(f"{m[0]}: {m[1]} reports" for m in read["tables"]["messages"][:4]))
phone = result["reads"][1]
print("-- at 390 px: " + ("every card within the screen" if not phone["wide"] else "too wide: " + ", ".join(phone["wide"])))
problems = result["console"] + result["problems"]
print("-- console errors and failed requests: " + ("none" if not problems else "; ".join(problems)))
PY

# The team: an analyst added on the command line (the password on standard input), who
# signs in on the page; the audit log, as an admin (here the token) reads it.
printf 'a demo password of ana\n' | "$server" user add ana --role analyst --database "$db" 2>&1 | sed 's/^/-- /'
plan=$(printf '{"url": "http://127.0.0.1:%s/", "width": 1440, "steps": [{"fill": {"#signin-name": "ana", "#signin-password": "a demo password of ana"}}, {"click": "#signin-submit"}, {"path": "/"}, {"await": {"text": "whoami-text", "startsWith": "Signed in"}}, {"read": true}, {"screenshot": "build/demo/dashboard-analyst.png"}]}' "$port")
node tools/browser/dashboard.mjs "$plan" >"$work/analyst.json"
/usr/bin/python3 - "$work/analyst.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
read = result["reads"][0] if result["reads"] else {"path": "?", "texts": {}, "exports": []}
print(f"-- the sign-in page, then {read['path']}: {read['texts'].get('whoami-text', 'not signed in')}, "
      f"{read['texts'].get('total-machines', '?')} machines, {len(read['exports'])} export links")
PY
echo "-- the audit log, newest first:"
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/audit?limit=5" |
  /usr/bin/python3 -c '
import json, sys
for e in json.load(sys.stdin)["entries"]:
    print("     " + e["at"][:19] + " " + e["actor"] + ": " + e["action"] + " " + e["subject"] + " " + e["detail"])'
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
echo "Dashboard views: build/demo/dashboard-live.png build/demo/dashboard-retention.png build/demo/dashboard-compare.png build/demo/dashboard-messages.png build/demo/dashboard-phone.png"
echo "Signed in as an analyst: build/demo/dashboard-analyst.png"
echo "Dashboard screenshot: $shot"
