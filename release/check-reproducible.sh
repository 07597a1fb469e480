#!/bin/bash
# Builds the release twice from the last commit, each time from a fresh copy of the sources
# in a folder of its own, and compares the unsigned deliverables and archives byte for byte.
#   release/check-reproducible.sh [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-2}
commit=$(git -C "$root" rev-parse HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
  echo "check-reproducible: uncommitted changes are left out: this builds $commit"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
# Unsigned: signatures carry the time of signing.
unset SIGN_PKCS12 SIGN_CERT SIGN_KEY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Two folders of different names and depths.
trees=("$work/first" "$work/second/elsewhere")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  git -C "$root" archive "$commit" | tar -x -C "$tree"
  echo "check-reproducible: building in $tree"
  cmake -S "$tree" -B "$tree/build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    --toolchain cmake/toolchain-i686.cmake >/dev/null
  cmake --build "$tree/build/win32" -j "$jobs" --target Startgate Tallyhook >"$tree/build.log" 2>&1 ||
    { cat "$tree/build.log" >&2; exit 1; }
  "$tree/release/archive.sh" "$tree/build/win32" "$tree/out" >/dev/null
  (cd "$tree/out" && unzip -q ./*.zip)
done

fail=0
a=${trees[0]}/out
b=${trees[1]}/out
while read -r file; do
  if cmp -s "$a/$file" "$b/$file"; then
    echo "same: $file"
  else
    echo "DIFFERENT: $file ($(cmp "$a/$file" "$b/$file" 2>&1 | head -n1))"
    fail=1
  fi
done < <(cd "$a" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$(cd "$a" && find . -type f | sort)" = "$(cd "$b" && find . -type f | sort)" ] ||
  { echo "DIFFERENT: the two builds made different files"; fail=1; }
[ $fail -eq 0 ] && echo "check-reproducible: the two builds of $commit are the same bytes"
exit $fail
