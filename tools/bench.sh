#!/bin/bash
# Runs the benchmarks against what `make build` made: the plug-in in this process's
# stead (tallybench), for the x86_64 build and for the shipped i686 one (a 32-bit
# process through user-mode emulation, its floors measured in that same process), the
# launcher's later run, the report server (tools/bench-server.sh), its dashboard over 1 M
# and 10 M reports on SQLite and PostgreSQL (tools/bench-dashboard.sh), and the sizes of
# the deliverables.
# Each figure is a median over repeated runs beside its floor, measured in the same run.
# Prints a table and writes build/bench/results.json. Runs in a Wine prefix of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALLY_BENCH_BUILD:-$root/build/win64}
build32=${TALLY_BENCH_BUILD32:-$root/build/win32}
out=$root/build/bench
mkdir -p "$out"
export TALLY_WINEPREFIX=$out/wineprefix
figures=$out/figures.jsonl
: >"$figures"

winpath() { echo "Z:${1//\//\\}"; }

echo "bench: plug-in (Send cost, report build, throughput) ..." >&2
# Each figure line gets the build it was measured in.
tag() { sed "s/^{/{\"build\": \"$1\", /"; }
"$root/tools/wine-run" "$build/bench/tallybench.exe" plugin "$(winpath "$root/dist/win64/Tallyhook.dll")" |
  tag x86_64 >>"$figures"
echo "bench: plug-in, i686 build (32-bit, emulated) ..." >&2
"$root/tools/wine-run32" "$build32/bench/tallybench.exe" plugin "$(winpath "$root/dist/win32/Tallyhook.dll")" |
  tag i686 >>"$figures"

# The launcher runs on a display of its own: let the display-less Wine session end first,
# or the launcher would join it and find no display.
WINEPREFIX="$TALLY_WINEPREFIX" /usr/lib/wine/wineserver64 -w

echo "bench: launcher, later run ..." >&2
for kind in startgate bare; do
  rm -rf "$out/launch/$kind"
  mkdir -p "$out/launch/$kind/bin"
  cp "$build/bench/Game.exe" "$out/launch/$kind/bin/Game.exe"
done
cp "$root/dist/win64/Startgate.exe" "$out/launch/startgate/Startgate.exe"
cp "$build/bench/BareShell.exe" "$out/launch/bare/BareShell.exe"
"$root/tools/with-display" "$root/tools/wine-run" "$build/bench/tallybench.exe" launch \
  "$(winpath "$out/launch/startgate")" "$(winpath "$out/launch/bare")" "${TALLY_BENCH_LAUNCHES:-21}" |
  tag x86_64 >>"$figures"

"$root/tools/bench-server.sh" | tag linux >>"$figures"
"$root/tools/bench-dashboard.sh" | tag linux >>"$figures"

/usr/bin/python3 - "$root" "$figures" "$out/results.json" <<'PY'
import json, os, sys
root, figures, results = sys.argv[1:4]
rows = [json.loads(line) for line in open(figures) if line.startswith("{")]
sizes = {}
for arch in ("win32", "win64"):
    for name in ("Startgate.exe", "Tallyhook.dll"):
        path = os.path.join(root, "dist", arch, name)
        sizes[f"{arch}/{name}"] = os.path.getsize(path) if os.path.exists(path) else None
json.dump({"figures": rows, "sizes_bytes": sizes}, open(results, "w"), indent=2)

print(f"{'build':<7} {'figure':<52} {'median':>12} {'floor':>12} {'unit':<10} {'ratio':>7} {'goal':>6}  floor is")
for r in rows:
    # A goal is a ratio to the floor, or (max) a time that the figure must stay within. A
    # figure without a floor (a size, a one-off time) is told as it is.
    goal = f"{r['goal']:.2f}" if r["goal"] else f"<={r['max']}" if r.get("max") else "-"
    floor = f"{r['floor']:>12.1f}" if "floor" in r else f"{'-':>12}"
    ratio = f"{r['ratio']:>7.2f}" if "ratio" in r else f"{'-':>7}"
    print(f"{r['build']:<7} {r['name']:<52} {r['median']:>12.1f} {floor} {r['unit']:<10} {ratio} {goal:>6}  {r.get('floor_name', '')}")
print()
print(f"{'binary':<40} {'bytes':>12}")
for name, size in sizes.items():
    print(f"{'dist/' + name:<40} {size if size is not None else 'missing':>12}")
print(f"\nwritten to {results}")
PY
