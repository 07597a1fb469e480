#!/bin/bash
# Dashboard benchmark: every answer the page asks for, over 1,000,000 stored reports on
# SQLite (made-up players from tallyseed, stored straight into the database), for the
# page's default range (the last 30 days) and for the whole 90 days; each the median of
# repeated requests, beside a floor measured in the same run on the same file: SELECT
# count(*) over the reports table. Goal: every answer within 200 ms. Also the time the
# roll-ups take to catch up with a million reports (once, at the first request) and an
# export of one day.
# Prints one JSON line per figure, as tools/bench.sh collects them.
#   TALLY_DASHBOARD_REPORTS (default 1000000), TALLY_BENCH_REQUESTS (default 11).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=${TALLY_SERVER:-$root/dist/linux/tallyserver}
seed=${TALLY_SEED:-$root/build/linux/tallyseed}
reports=${TALLY_DASHBOARD_REPORTS:-1000000}
requests=${TALLY_BENCH_REQUESTS:-11}
for f in "$server" "$seed"; do
  [ -x "$f" ] || { echo "bench-dashboard: $f is missing (make build)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench: dashboard, seeding $reports reports ..." >&2
"$seed" --database "$work/reports.sqlite3" --reports "$reports" --days 90 >&2
"$server" --listen 127.0.0.1:0 --dashboard 127.0.0.1:0 --database "$work/reports.sqlite3" >"$work/server.log" 2>&1 &
pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*dashboard on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench-dashboard: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

/usr/bin/python3 - "$port" "$work/reports.sqlite3" "$requests" "$reports" <<'PY'
import datetime, json, sqlite3, statistics, sys, time, urllib.request
port, path, requests, reports = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
base = f"http://127.0.0.1:{port}"

def get(url):
    started = time.perf_counter()
    with urllib.request.urlopen(base + url, timeout=600) as answer:
        body = answer.read()
        if answer.status != 200:
            raise SystemExit(f"bench-dashboard: {url} answered {answer.status}")
    return (time.perf_counter() - started) * 1000, body

# The first request folds every report into the roll-ups.
took, body = get("/api/summary")
summary = json.loads(body)
print(f"bench: dashboard roll-ups caught up with {reports} reports in {took / 1000:.1f} s", file=sys.stderr)

db = sqlite3.connect(path)
def floor_once():
    started = time.perf_counter()
    db.execute("SELECT count(*) FROM reports").fetchone()
    return (time.perf_counter() - started) * 1000

today = datetime.date.fromisoformat(summary["to"])
ranges = {
    "30 days": "",
    "90 days": f"?from={today - datetime.timedelta(days=89)}&to={today}",
}
answers = ["summary", "players", "chapters", "sessions", "hardware"]
floor_name = f"SELECT count(*) over the same {reports:,} reports"
for label, query in ranges.items():
    for answer in answers:
        times, floors = [], []
        # Interleaved, so that the machine's load falls on both alike.
        for _ in range(requests):
            times.append(get(f"/api/{answer}{query}")[0])
            floors.append(floor_once())
        median, floor = statistics.median(times), statistics.median(floors)
        print(json.dumps({"name": f"dashboard /api/{answer}, {label}", "unit": "ms", "median": round(median, 2),
                          "floor": round(floor, 2), "ratio": round(median / floor, 4), "floor_name": floor_name,
                          "goal": 0, "max": 200, "runs": requests, "failed": 0}))
day = f"?from={today}&to={today}"
times, floors = [], []
for _ in range(requests):
    took, body = get(f"/export.csv{day}")
    times.append(took)
    floors.append(floor_once())
rows = body.count(b"\r\n") - 1
median, floor = statistics.median(times), statistics.median(floors)
print(json.dumps({"name": f"dashboard export.csv, one day ({rows} reports)", "unit": "ms", "median": round(median, 2),
                  "floor": round(floor, 2), "ratio": round(median / floor, 4), "floor_name": floor_name, "goal": 0,
                  "runs": requests, "failed": 0}))
PY
