#!/bin/bash
# Builds dist/tallyserver_<VERSION>_<arch>.deb with debhelper from the server already built
# in build/linux (nothing is compiled again), and checks it with lintian: any error fails.
#   packaging/build-deb.sh [BUILD_DIR [OUT_DIR]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/linux}")
out=$(realpath -m "${2:-$root/dist}")
version=$(cat "$root/VERSION")
for f in "$build/tallyserver" "$build/dashboard/index.html"; do
  [ -e "$f" ] || { echo "build-deb: $f is missing (run make build)" >&2; exit 1; }
done
built=$("$build/tallyserver" --version)
[ "$built" = "tallyserver $version" ] || {
  echo "build-deb: $build/tallyserver says \"$built\", VERSION says $version (run make build)" >&2
  exit 1
}
# The date of the last commit: the same package from the same commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

work=$root/build/package
src=$work/tallyserver-$version
rm -rf "$work"
mkdir -p "$src/stage"
cp -r "$root/packaging/debian" "$src/debian"
cp "$root/packaging/tallyserver.service" "$src/debian/tallyserver.service"
cp "$root/packaging/tallyserver.conf" "$src/stage/"
cp "$build/tallyserver" "$src/stage/"
cp -r "$build/dashboard" "$src/stage/dashboard"
# The man page from --help, whose "usage:" help2man takes for a synopsis when capitalised.
mkdir "$work/help"
printf '#!/bin/sh\n"%s" "$@" | sed "1s/^usage:/Usage:/"\n' "$src/stage/tallyserver" >"$work/help/tallyserver"
chmod +x "$work/help/tallyserver"
help2man --section=8 --no-info --name="receives and stores Tallyhook usage reports" \
  --include="$root/packaging/tallyserver.h2m" --output="$src/stage/tallyserver.8" "$work/help/tallyserver"
maintainer=$(sed -n 's/^Maintainer: //p' "$root/packaging/debian/control")
cat >"$src/debian/changelog" <<END
tallyserver ($version) unstable; urgency=medium

  * Release $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
END

(cd "$src" && dpkg-buildpackage --build=binary --no-sign >"$work/build.log" 2>&1) || {
  cat "$work/build.log" >&2
  exit 1
}
deb=$(cd "$work" && ls tallyserver_"$version"_*.deb)
mkdir -p "$out"
cp "$work/$deb" "$out/$deb"
echo "build-deb: $out/$deb"
# Errors fail the build; what else lintian says is shown. Not as root, which it advises
# against: as nobody, on a copy that nobody can read.
if [ "$(id -u)" -eq 0 ]; then
  lint=$(mktemp -d)
  trap 'rm -rf "$lint"' EXIT
  chmod 755 "$lint"
  install -m 644 "$out/$deb" "$lint/$deb"
  (cd "$lint" && runuser -u nobody -- env HOME="$lint" lintian --fail-on error "$deb")
else
  lintian --fail-on error "$out/$deb"
fi
