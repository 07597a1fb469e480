#!/bin/bash
# Dashboard benchmark: every answer the page asks for, over made-up players (tallyseed,
# stored straight into the database and folded into the roll-ups) of 365 days, at
# 1,000,000 and at 10,000,000 reports (about 28,000 and 280,000 machines), on SQLite and
# on a private PostgreSQL server; for the page's default range (the last 30 days) and the
# whole year, each the median of repeated requests beside a floor measured in the same run
# on the same database (the views after a release too: messages, retention cohorts, two
# versions side by side, the last hour live): SELECT count(*) over the reports table, which grows with the
# reports where the answers should not. Goal: every answer within 200 ms. Also the time to
# seed and to fold, the first answer of a server just started on the database, an export
# of one day, and the disk taken per report (the whole database, and the roll-ups alone).
# Last, a round of the alert rules (one of each kind and each server check, set through the
# API) as the server times it (/metrics), beside the same floor; goal: within 50 ms.
# Prints one JSON line per figure, as tools/bench.sh collects them.
#   TALLY_DASHBOARD_SIZES (default "1000000 10000000"), TALLY_BENCH_REQUESTS (default 11).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=${TALLY_SERVER:-$root/dist/linux/tallyserver}
seed=${TALLY_SEED:-$root/build/linux/tallyseed}
sizes=${TALLY_DASHBOARD_SIZES:-1000000 10000000}
requests=${TALLY_BENCH_REQUESTS:-11}
for f in "$server" "$seed"; do
  [ -x "$f" ] || { echo "bench-dashboard: $f is missing (make build)" >&2; exit 1; }
done

work=$(mktemp -d)
pgdir=$(mktemp -d)  # of its own: under root, PostgreSQL's user must reach it
pid=
stop_server() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=
}
cleanup() {
  stop_server
  "$root/tools/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT
pg_port=$("$root/tools/pg-cluster" start "$pgdir")
psql_admin() { psql -X -q -h 127.0.0.1 -p "$pg_port" -U tally -d postgres "$@"; }

for reports in $sizes; do
  for kind in sqlite postgres; do
    if [ "$kind" = sqlite ]; then
      database=$work/reports-$reports.sqlite3
    else
      psql_admin -c "CREATE DATABASE bench_$reports"
      database=postgresql://tally@127.0.0.1:$pg_port/bench_$reports
    fi
    echo "bench: dashboard, $kind, seeding $reports reports ..." >&2
    started=$(date +%s.%N)
    "$seed" --database "$database" --reports "$reports" --days 365 2>"$work/seed.log"
    cat "$work/seed.log" >&2
    "$server" --listen 127.0.0.1:0 --dashboard 127.0.0.1:0 --database "$database" \
      --secret-file "$work/$kind-$reports.key" >"$work/server.log" 2>&1 &
    pid=$!
    port=
    for _ in $(seq 1 300); do
      port=$(sed -n 's/.*dashboard on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
      [ -n "$port" ] && break
      sleep 0.1
    done
    [ -n "$port" ] || { echo "bench-dashboard: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
    /usr/bin/python3 - "$port" "$database" "$requests" "$reports" "$kind" "$work/seed.log" "$started" \
      "$work/server.log" <<'PY'
import datetime, json, os, re, statistics, sys, time, urllib.request
port, database, requests, reports, kind, seed_log, started, server_log = sys.argv[1:9]
requests, reports = int(requests), int(reports)
base = f"http://127.0.0.1:{port}"
label = "SQLite" if kind == "sqlite" else "PostgreSQL"
size = f"{reports / 1e6:g} M"

def get(url):
    begun = time.perf_counter()
    with urllib.request.urlopen(base + url, timeout=600) as answer:
        body = answer.read()
        if answer.status != 200:
            raise SystemExit(f"bench-dashboard: {url} answered {answer.status}")
    return (time.perf_counter() - begun) * 1000, body

def emit(name, unit, median, floor=None, floor_name="", goal_max=None, runs=1):
    figure = {"name": name, "unit": unit, "median": round(median, 2), "goal": 0, "runs": runs, "failed": 0}
    if floor is not None:
        figure.update({"floor": round(floor, 2), "ratio": round(median / floor, 4), "floor_name": floor_name})
    if goal_max is not None:
        figure["max"] = goal_max
    print(json.dumps(figure), flush=True)

# The first answer of a server just started: the roll-ups are there already.
took, body = get("/api/summary")
summary = json.loads(body)
emit(f"dashboard {label} {size}: first answer after start", "ms", took)
status = json.loads(get("/api/status")[1])
if not status["caught_up"]:
    raise SystemExit(f"bench-dashboard: the roll-ups are behind: {status}")
log = open(seed_log).read()
stored = float(re.search(r"stored in ([0-9.]+) s", log).group(1))
folded = float(re.search(r"roll-ups in ([0-9.]+) s", log).group(1))
machines = int(re.search(r"reports of ([0-9]+) machines", log).group(1))
emit(f"dashboard {label} {size}: seeding ({machines} machines)", "s", stored)
emit(f"dashboard {label} {size}: folding into the roll-ups", "s", folded)

if kind == "sqlite":
    import sqlite3
    db = sqlite3.connect(database)
    def floor_once():
        begun = time.perf_counter()
        db.execute("SELECT count(*) FROM reports").fetchone()
        return (time.perf_counter() - begun) * 1000
    whole = os.path.getsize(database)
    rollups = sum(row[0] for row in db.execute(
        "SELECT sum(pgsize) FROM dbstat WHERE name NOT IN ('reports', 'reports_by_time', 'rejects', "
        "'rejects_by_time', 'sqlite_autoindex_reports_1')"))
else:
    import psycopg2
    db = psycopg2.connect(database)
    db.autocommit = True
    cursor = db.cursor()
    def floor_once():
        begun = time.perf_counter()
        cursor.execute("SELECT count(*) FROM reports")
        cursor.fetchone()
        return (time.perf_counter() - begun) * 1000
    cursor.execute("SELECT pg_database_size(current_database())")
    whole = cursor.fetchone()[0]
    cursor.execute("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c "
                   "WHERE c.relkind IN ('r', 'm') AND c.relnamespace = 'public'::regnamespace "
                   "AND c.relname IN ('machines', 'machine_days', 'sessions', 'day_figures', 'day_sets', "
                   "'facet_sets', 'versions', 'chapters', 'fold_state', 'messages', 'message_days', 'minute_figures')")
    rollups = float(cursor.fetchone()[0])
emit(f"dashboard {label} {size}: disk per report, whole database", "bytes", whole / reports)
emit(f"dashboard {label} {size}: disk per report, roll-ups alone", "bytes", rollups / reports)

floor_name = f"SELECT count(*) over the same {reports:,} reports"
today = datetime.date.fromisoformat(summary["to"])
ranges = {"30 days": "", "365 days": f"?from={today - datetime.timedelta(days=364)}&to={today}"}
versions = summary["versions"]
compare = f"a={versions[-2] if len(versions) > 1 else versions[0]}&b={versions[-1]}"
for span, query in ranges.items():
    answers = [("summary", ""), ("players", ""), ("chapters", ""), ("sessions", ""), ("hardware", ""),
               ("messages", ""), ("messages", "search=chapter&hide_ticks=1"), ("retention", ""),
               ("retention", "cohort=day"), ("compare", compare)]
    for answer, extra in answers:
        url = f"/api/{answer}{query}" + (("&" if query else "?") + extra if extra else "")
        times, floors = [], []
        # Interleaved, so that the machine's load falls on both alike.
        for _ in range(requests):
            times.append(get(url)[0])
            floors.append(floor_once())
        shown = answer + (f" ({extra})" if extra else "")
        emit(f"dashboard {label} {size}: /api/{shown}, {span}", "ms", statistics.median(times),
             statistics.median(floors), floor_name, 200, requests)
# The last hour, whatever the range.
times, floors = [], []
for _ in range(requests):
    times.append(get("/api/live")[0])
    floors.append(floor_once())
emit(f"dashboard {label} {size}: /api/live", "ms", statistics.median(times), statistics.median(floors), floor_name,
     200, requests)
day = f"?from={today}&to={today}"
times, floors = [], []
for _ in range(requests):
    took, body = get(f"/export.csv{day}")
    times.append(took)
    floors.append(floor_once())
rows = body.count(b"\r\n") - 1
emit(f"dashboard {label} {size}: export.csv, one day ({rows} reports)", "ms", statistics.median(times),
     statistics.median(floors), floor_name, None, requests)

# The alert rules: every kind, each server check; a round's time as the server measures it.
# Changes carry the X-CSRF-Token that /api/me gives, as the page's do.
csrf = json.load(urllib.request.urlopen(base + "/api/me", timeout=60))["csrf"]
def put(path, setting):
    request = urllib.request.Request(base + path, data=json.dumps(setting).encode(), method="PUT",
                                     headers={"Content-Type": "application/json", "X-CSRF-Token": csrf})
    with urllib.request.urlopen(request, timeout=60) as answer:
        answer.read()

put("/api/alerts/receivers", {"name": "bench", "kind": "webhook", "url": "http://127.0.0.1:9/"})
for rule in [
    {"name": "silence", "kind": "silence", "minutes": 30, "at_least": 10},
    {"name": "errors", "kind": "message_surge", "text": "Error", "match": "prefix", "above": 1000, "times": 3},
    {"name": "chapter-drop", "kind": "version_worse", "machines": 100, "points": 5},
    {"name": "refusing", "kind": "server", "check": "ingest_refusing", "minutes": 5},
    {"name": "disk", "kind": "server", "check": "disk_free", "below_mb": 1},
    {"name": "behind", "kind": "server", "check": "rollups_behind", "minutes": 10},
]:
    put("/api/alerts/rules", dict(rule, receivers=["bench"]))
ingest = re.search(r"listening on 127\.0\.0\.1:([0-9]+)", open(server_log).read()).group(1)
def round_metrics():
    text = urllib.request.urlopen(f"http://127.0.0.1:{ingest}/metrics", timeout=60).read().decode()
    rounds = int(re.search(r"^tallyserver_alert_rounds_total ([0-9]+)", text, re.M).group(1))
    seconds = float(re.search(r"^tallyserver_alert_round_seconds ([0-9.e+-]+)", text, re.M).group(1))
    return rounds, seconds
# The rounds after the one under way when the rules were set; each a round of every rule.
rounds_wanted = 6
set_at, _ = round_metrics()
seen = set_at
times, floors = [], []
deadline = time.monotonic() + 120
while len(times) < rounds_wanted and time.monotonic() < deadline:
    time.sleep(0.5)
    rounds, seconds = round_metrics()
    if rounds > seen and rounds > set_at + 1:
        times.append(seconds * 1000)
        floors.append(floor_once())
    seen = rounds
if not times:
    raise SystemExit("bench-dashboard: the server made no round of the alert rules")
emit(f"dashboard {label} {size}: a round of every alert rule (6 rules)", "ms", statistics.median(times),
     statistics.median(floors), floor_name, 50, len(times))
PY
    stop_server
    if [ "$kind" = sqlite ]; then
      rm -f "$database" "$database-wal" "$database-shm"
    else
      psql_admin -c "DROP DATABASE bench_$reports"
    fi
  done
done
