#!/bin/bash
# The release archive of the i686 deliverables, from a built tree:
#   release/archive.sh BUILD_DIR OUT_DIR
# OUT_DIR/startgate-tallyhook-<VERSION>-win32.zip holds, in a folder of that name,
# Startgate.exe and Tallyhook.dll, signed when a certificate is named (release/sign.sh;
# else the archive's name ends in -unsigned), the integrator's guide and the dashboard's
# API as HTML pages, and SHA256SUMS of them all. Built from the same commit (the same
# SOURCE_DATE_EPOCH), an unsigned archive is the same bytes wherever it is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$(realpath -m "$2")
version=$(cat "$root/VERSION")
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"

name=startgate-tallyhook-$version-win32
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
files=$stage/$name
cmake --install "$build" --prefix "$files" >/dev/null
for f in Startgate.exe Tallyhook.dll; do
  [ -f "$files/$f" ] || { echo "archive: $build installs no $f" >&2; exit 1; }
done
zip_name=$name.zip
if [ -n "${SIGN_PKCS12:-}${SIGN_CERT:-}" ]; then
  "$root/release/sign.sh" "$files" "$files/Startgate.exe" "$files/Tallyhook.dll"
else
  zip_name=$name-unsigned.zip
  echo "archive: no certificate named (SIGN_PKCS12, or SIGN_CERT and SIGN_KEY): the files stay unsigned"
fi
/usr/bin/python3 "$root/release/render-guide.py" "$files" "$root/docs/integrators-guide.md" "$root/docs/dashboard-api.md"
(cd "$files" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >"$stage/SHA256SUMS")
mv "$stage/SHA256SUMS" "$files/SHA256SUMS"

# The same bytes from the same files: entries in one order, one time, one mode, and no
# owner or extra time fields.
find "$stage" -type f -exec chmod 0644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
rm -f "$out/$zip_name"
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q "$out/$zip_name" -@)
echo "archive: $out/$zip_name"
