#!/bin/bash
# Alerts and release markers: a month of made-up players (tallyseed), a local webhook
# receiver, the report server with an alerts file (a rule on error texts, the receiver's
# signing key in a secret file); error reports come in, the rule fires into the receiver
# (its signature checked there); a note is added; the players' chart with the versions'
# first days and the note is saved under build/demo/ and its path printed last.
#   tools/demo-alerts.sh [SERVER]   (default dist/linux/tallyserver)
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-dist/linux/tallyserver}
seed=build/linux/tallyseed
for f in "$server" "$seed"; do
  [ -x "$f" ] || { echo "demo-alerts: $f is missing (run make build)" >&2; exit 1; }
done
mkdir -p build/demo
work=$(mktemp -d)
server_pid=
receiver_pid=
cleanup() {
  for pid in $server_pid $receiver_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

db=$work/reports.sqlite3
"$seed" --database "$db" --reports 30000 --days 30 --seed 11 2>&1 | sed 's/^/-- /'
mkdir -m 700 "$work/secrets"
(umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/secrets/local-key")
/usr/bin/python3 server/tests/support/alert_receivers.py webhook "$work/receiver.port" "$work/received.jsonl" 0 \
  "$(cat "$work/secrets/local-key")" >"$work/receiver.log" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 100); do [ -s "$work/receiver.port" ] && break; sleep 0.1; done
receiver_port=$(cat "$work/receiver.port")
cat > "$work/alerts.json" <<JSON
{
  "receivers": [{"name": "local", "kind": "webhook", "url": "http://127.0.0.1:$receiver_port/hook",
                 "key_secret": "local-key"}],
  "rules": [{"name": "errors", "kind": "message_surge", "text": "Error", "match": "prefix", "above": 100,
             "receivers": ["local"], "period_minutes": 5}]
}
JSON
echo "-- alerts file:"; sed 's/^/     /' "$work/alerts.json"
"$server" --listen 127.0.0.1:0 --dashboard 127.0.0.1:0 --database "$db" --alerts "$work/alerts.json" \
  --alert-secrets "$work/secrets" >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*dashboard on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo-alerts: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
ingest=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
echo "-- 150 reports of a new error text, as a broken patch would send them ..."
for i in $(seq 1 150); do
  curl -s -o /dev/null --data-binary "{\"hash\": \"e$((i % 9))e$((i % 9))\", \"capitulo\": \"3\", \"version\": \"1.2\", \"message\": \"Error: the save file is damaged\"}" \
    "http://127.0.0.1:$ingest/collect"
done
for _ in $(seq 1 600); do [ -s "$work/received.jsonl" ] && break; sleep 0.1; done
[ -s "$work/received.jsonl" ] || { echo "demo-alerts: no message arrived" >&2; cat "$work/server.log" >&2; exit 1; }
/usr/bin/python3 - "$work/received.jsonl" <<'PY'
import json, sys
message = json.loads(open(sys.argv[1]).readline())
body = json.loads(message["body"])
print(f"-- the receiver got: {body['text']}")
print(f"   signature {'checked, genuine' if message['signed'] else 'NOT genuine'}; delivery {body['delivery']}, "
      f"state {body['state']}, since {body['since']}")
PY
today=$(date -u +%F)
sale=$(date -u -d "10 days ago" +%F)
# As the page adds it: with the X-CSRF-Token that api/me gives.
csrf=$(curl -s "http://127.0.0.1:$port/api/me" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf"])')
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" \
  -d "{\"day\": \"$sale\", \"text\": \"spring sale\"}" "http://127.0.0.1:$port/api/notes"
echo "-- markers of the last month: $(curl -s "http://127.0.0.1:$port/api/markers")"
shot=build/demo/dashboard-markers.png
plan=$(printf '{"url": "http://127.0.0.1:%s/?to=%s", "width": 1440, "steps": [{"awaitRows": {"table": "markers", "count": %s}}, {"read": true}, {"screenshot": "%s", "of": "section[aria-labelledby=players-title]"}]}' \
  "$port" "$today" "$(curl -s "http://127.0.0.1:$port/api/markers" | /usr/bin/python3 -c 'import json,sys; a=json.load(sys.stdin); print(len(a["versions"]) + len(a["notes"]))')" "$shot")
node tools/browser/dashboard.mjs "$plan" >"$work/browser.json"
/usr/bin/python3 - "$work/browser.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
read = result["reads"][0]
print(f"-- the players' chart: {read['markers'].get('players-chart', 0)} markers drawn: "
      + "; ".join(f"{row[0]} {row[1]}" for row in read["tables"]["markers"]))
problems = result["console"] + result["problems"]
print("-- console errors and failed requests: " + ("none" if not problems else "; ".join(problems)))
PY
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
echo "Markers screenshot: $shot"
