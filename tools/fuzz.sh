#!/bin/bash
# Builds the libFuzzer targets of the plug-in's platform-free transport code and of the
# report-body reader with clang (ASan + UBSan) into build/fuzz, runs each target's
# committed seeds once as a regression
# check, then fuzzes each target for FUZZ_SECONDS seconds (default 60).
# Usage: tools/fuzz.sh [url|answer_head|json|report_body ...]   (no names: all targets)
# Exit status is non-zero on any crash, sanitizer report or broken property; the
# reproducer is written under build/fuzz/artifacts/ and its path is printed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}

declare -A exe=([url]=UrlFuzzer [answer_head]=AnswerHeadFuzzer [json]=MapToJsonFuzzer [report_body]=ReportBodyFuzzer)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(url answer_head json report_body)
for t in "${targets[@]}"; do
  [ -n "${exe[$t]:-}" ] || { echo "fuzz: unknown target '$t' (known: ${!exe[*]})" >&2; exit 2; }
done

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found; install clang and libclang-rt-14-dev (make setup)" >&2
  exit 2
fi
start=$SECONDS
mkdir -p "$out"
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >"$out/configure.log" 2>&1 \
    || { cat "$out/configure.log" >&2; exit 2; }
fi
cmake --build "$out" -j "$jobs" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 2; }
echo "fuzz: built in $((SECONDS - start)) s"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0

# Prints why a run failed and where its reproducer is.
report() {
  local name=$1 log=$2
  echo "fuzz: $name FAILED; log: $log" >&2
  grep -A12 -m1 -E 'PROPERTY VIOLATED|ERROR: (Address|Leak)Sanitizer|runtime error:|deadly signal|ERROR: libFuzzer' "$log" >&2
  local unit
  unit=$(grep -o 'Test unit written to .*' "$log" | tail -1 | sed 's/Test unit written to //')
  # A seed run names the file it was running instead.
  [ -n "$unit" ] || unit=$(grep -o '^Running: .*' "$log" | tail -1 | sed 's/^Running: //')
  if [ -n "$unit" ]; then
    echo "fuzz: reproducer: $unit" >&2
    echo "fuzz: rerun with: $out/${exe[$name]} $unit" >&2
  fi
}

for name in "${targets[@]}"; do
  bin=$out/${exe[$name]}
  seeds=$root/fuzz/seeds/$name
  corpus=$out/corpus/$name
  artifacts=$out/artifacts/$name/
  logs=$out/logs
  mkdir -p "$corpus" "$artifacts" "$logs"
  t0=$SECONDS

  # The committed seeds, each once.
  if ! "$bin" -artifact_prefix="$artifacts" "$seeds"/* >"$logs/$name-seeds.log" 2>&1; then
    report "$name" "$logs/$name-seeds.log"
    failed=1
    continue
  fi

  # New inputs go to the corpus under build/, never into the seeds.
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  if "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${dict[@]}" "$corpus" "$seeds" >"$logs/$name.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$')
    echo "fuzz: $name ok: $(ls "$seeds" | wc -l) seeds, ${runs:-?} runs, corpus $(ls "$corpus" | wc -l), $((SECONDS - t0)) s"
  else
    report "$name" "$logs/$name.log"
    failed=1
  fi
done
echo "fuzz: total $((SECONDS - start)) s"
exit $failed
