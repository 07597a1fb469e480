#!/bin/bash
# Report server benchmark: reports per second and p99 latency with 1, 16 and 64 concurrent
# clients (wrk, server/bench/report.lua), each answer durable (SQLite, and PostgreSQL on a
# private server), beside the floor measured in the same run: the same server answering
# 200 without storing (--no-store). Two kinds of client: keep-alive, and a connection per
# report as the plug-in posts. Runs are interleaved so that the machine's load falls on
# all three servers alike; each figure is the median of the runs.
# PostgreSQL's durable ingest is also set beside PostgreSQL's own floor, measured in the same
# run on the same database: the rows the server stores for the same report, COPYed in
# batches of the size the server made (its /metrics) from as many connections as it writes
# on (tallycopyfloor; fewer with fewer clients, as the server's writers then wait), each
# batch committed durably; without and with a synchronous standby
# (a hot standby of the same cluster, synchronous_standby_names switched between runs).
# Prints one JSON line per figure, as tools/bench.sh collects them.
#   TALLY_BENCH_SECONDS (default 3) per run, TALLY_BENCH_RUNS (default 3) runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=${TALLY_SERVER:-$root/dist/linux/tallyserver}
copyfloor=${TALLY_COPY_FLOOR:-$root/build/linux/tallycopyfloor}
seconds=${TALLY_BENCH_SECONDS:-3}
runs=${TALLY_BENCH_RUNS:-3}
[ -x "$server" ] || { echo "bench-server: $server is missing (make build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench-server: wrk is missing (make setup)" >&2; exit 1; }
[ -x "$copyfloor" ] || { echo "bench-server: $copyfloor is missing (make build)" >&2; exit 1; }

work=$(mktemp -d)
pgdir=$(mktemp -d)  # of its own: under root, PostgreSQL's user must reach it
standbydir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$root/tools/pg-cluster" stop "$standbydir" >/dev/null 2>&1 || true
  "$root/tools/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir" "$standbydir"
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
"$root/tools/pg-cluster" replica "$standbydir" "$pg_port" >/dev/null
psql_primary() { psql -X -q -At -h 127.0.0.1 -p "$pg_port" -U tally -d postgres "$@"; }
# synchronous on|off: whether a commit waits for the standby's flush.
synchronous() {
  local names=""
  [ "$1" = on ] && names="*"
  psql_primary -c "ALTER SYSTEM SET synchronous_standby_names = '$names'" -c "SELECT pg_reload_conf()" >/dev/null
  local want=async
  [ "$1" = on ] && want=sync
  for _ in $(seq 1 100); do
    [ "$(psql_primary -c 'SELECT sync_state FROM pg_stat_replication')" = "$want" ] && return 0
    sleep 0.1
  done
  echo "bench-server: the standby did not become $want" >&2
  exit 1
}
# The benchmark's report body, as server/bench/report.lua posts it.
printf '%s' '{ "capitulo": "3", "dispositivo": "windows", "hash": "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47", "idioma": "es", "idioma_os": "German_Germany.1252", "memoria": "8.589.934.592", "message": "Kapitel 3 erreicht ' >"$work/body"
printf '\xfc' >>"$work/body"
printf '%s' 'ber die Br' >>"$work/body"
printf '\xfc' >>"$work/body"
printf '%s' 'cke", "procesador": "Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz", "resolucion": "1.920x1.080", "sistema": "Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit", "version": "1.0", "windowed": "false" }' >>"$work/body"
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

# A counter of the PostgreSQL server's /metrics.
counter() {
  curl -s "http://127.0.0.1:${ports[2]}/metrics" | sed -n "s/^$1 //p"
}
# The server's PostgreSQL writers: one connection each (server/main.cpp).
writers=4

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

# PostgreSQL's durable ingest beside its own COPY floor, keep-alive, without and with a
# synchronous standby: each server run, then the floor with the server's batch size.
for sync in off on; do
  synchronous "$sync"
  for clients in 1 16 64; do
    echo "bench: PostgreSQL beside its COPY floor, $clients clients, synchronous standby $sync ..." >&2
    for run in $(seq 1 "$runs"); do
      rows=$(counter tallyserver_committed_rows_total)
      commits=$(counter tallyserver_commits_total)
      line=$(load "${ports[2]}" "$clients" "$seconds" 0)
      batch=$(( ($(counter tallyserver_committed_rows_total) - rows) / ($(counter tallyserver_commits_total) - commits) ))
      [ "$batch" -ge 1 ] || batch=1
      # As many connections as the server can keep busy: a writer per batch in flight.
      connections=$((clients < writers ? clients : writers))
      floor=$("$copyfloor" "postgresql://tally@127.0.0.1:$pg_port/postgres" "$connections" "$batch" "$seconds" \
        "$work/body" "$work/postgres.key")
      echo "{\"mode\": \"pg-server\", \"sync\": \"$sync\", \"clients\": $clients, \"batch\": $batch, \"result\": $line}" >>"$results"
      echo "{\"mode\": \"pg-copy\", \"sync\": \"$sync\", \"clients\": $clients, \"batch\": $batch, \"result\": $floor}" >>"$results"
    done
  done
done
synchronous off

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
def pg(mode, sync, clients):
    return [r for r in rows if r["mode"] == mode and r["sync"] == sync and r["clients"] == clients]
for sync, standby in (("off", "no standby waited for"), ("on", "synchronous standby")):
    for clients in (1, 16, 64):
        server = pg("pg-server", sync, clients)
        copy = pg("pg-copy", sync, clients)
        rate = statistics.median(r["result"]["per_second"] for r in server)
        floor = statistics.median(r["result"]["per_second"] for r in copy)
        batch = statistics.median(r["batch"] for r in server)
        connections = min(clients, 4)
        print(json.dumps({"name": f"server PostgreSQL, {clients} clients, {standby}", "unit": "reports/s",
                          "median": rate, "floor": floor, "ratio": round(floor / rate, 4),
                          "floor_name": f"PostgreSQL COPY, same rows, batches of {batch:g}, {connections} connections",
                          "goal": 1.3 if clients == 64 else 0, "runs": len(server),
                          "failed": sum(r["result"]["failed"] for r in server)}))
PY
