#!/bin/bash
# Report server benchmark: reports per second and p99 latency with 1, 16 and 64 concurrent
# clients (wrk, server/bench/report.lua), each answer durable (SQLite, and PostgreSQL on a
# private server), beside the floor measured in the same run: the same server answering
# 200 without storing (--no-store). Two kinds of client: keep-alive, and a connection per
# report as the plug-in posts. Runs are interleaved so that the machine's load falls on
# all three servers alike; each figure is the median of the runs.
# Prints one JSON line per figure, as tools/bench.sh collects them.
#   TALLY_BENCH_SECONDS (default 3) per run, TALLY_BENCH_RUNS (default 3) runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=${TALLY_SERVER:-$root/dist/linux/tallyserver}
seconds=${TALLY_BENCH_SECONDS:-3}
runs=${TALLY_BENCH_RUNS:-3}
[ -x "$server" ] || { echo "bench-server: $server is missing (make build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench-server: wrk is missing (make setup)" >&2; exit 1; }

work=$(mktemp -d)
pgdir=$(mktemp -d)  # of its own: under root, PostgreSQL's user must reach it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$root/tools/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

# start NAME ARGS...: a server on a free loopback port; sets $port.
start() {
  local name=$1
  shift
  "$server" --listen 127.0.0.1:0 --dashboard 127.0.0.1:0 "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  port=
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "bench-server: $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

pg_port=$("$root/tools/pg-cluster" start "$pgdir")
start floor --no-store
ports[0]=$port
start sqlite --database "$work/reports.sqlite3"
ports[1]=$port
start postgres --database "postgresql://tally@127.0.0.1:$pg_port/postgres" --secret-file "$work/postgres.key"
ports[2]=$port
modes=(floor sqlite postgres)

load() {  # load PORT CLIENTS SECONDS CLOSE
  local threads=$(($2 < 2 ? 1 : 2))
  TALLY_BENCH_CLOSE=$4 wrk -t"$threads" -c"$2" -d"$3"s -s "$root/server/bench/report.lua" \
    "http://127.0.0.1:$1/collect" | tail -1
}

for i in 0 1 2; do load "${ports[$i]}" 16 1 0 >/dev/null; done  # warm up
results=$work/runs.jsonl
for close in 0 1; do
  for clients in 1 16 64; do
    echo "bench: report server, $clients clients$([ "$close" = 1 ] && echo ", a connection each") ..." >&2
    for run in $(seq 1 "$runs"); do
      for i in 0 1 2; do
        line=$(load "${ports[$i]}" "$clients" "$seconds" "$close")
        echo "{\"mode\": \"${modes[$i]}\", \"clients\": $clients, \"close\": $close, \"result\": $line}" >>"$results"
      done
    done
  done
done

/usr/bin/python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
def runs(mode, clients, close):
    return [r["result"] for r in rows if r["mode"] == mode and r["clients"] == clients and r["close"] == close]
def emit(name, unit, figure, floor, ratio, goal, count, failed):
    print(json.dumps({"name": name, "unit": unit, "median": figure, "floor": floor, "ratio": round(ratio, 4),
                      "floor_name": "same server, --no-store", "goal": goal, "runs": count, "failed": failed}))
for close, shape in ((0, "keep-alive"), (1, "a connection each")):
    for clients in (1, 16, 64):
        floor = runs("floor", clients, close)
        floor_rate = statistics.median(r["per_second"] for r in floor)
        floor_p99 = statistics.median(r["p99_ms"] for r in floor)
        for mode, label in (("sqlite", "SQLite"), ("postgres", "PostgreSQL")):
            measured = runs(mode, clients, close)
            rate = statistics.median(r["per_second"] for r in measured)
            p99 = statistics.median(r["p99_ms"] for r in measured)
            failed = sum(r["failed"] for r in measured)
            goal = 1.3 if (mode == "sqlite" and clients == 64) else 0
            emit(f"server {label}, {clients} clients, {shape}", "reports/s", rate, floor_rate, floor_rate / rate,
                 goal, len(measured), failed)
            emit(f"server {label} p99, {clients} clients, {shape}", "ms", p99, floor_p99, p99 / floor_p99, 0,
                 len(measured), failed)
PY
