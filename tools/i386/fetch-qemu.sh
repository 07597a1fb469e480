#!/bin/bash
# Puts qemu-i386 (user-mode emulation, qemu 10 or later) into build/qemu/: the i686 test
# tier runs 32-bit Wine through it. The package comes from Debian's backports suite on
# the mirror that apt already uses, through a private APT configuration under
# build/qemu/apt: the system's sources and package state stay as they are. Its binaries
# are static, so unpacking the package is all the installing it needs. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest=$root/build/qemu
qemu=$dest/qemu-i386
min_major=10

version_ok() {
  local v
  v=$("$1" --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\..*/\1/p')
  [ -n "$v" ] && [ "$v" -ge $min_major ]
}
if [ -x "$qemu" ] && version_ok "$qemu"; then
  exit 0
fi

. /etc/os-release
suite=${VERSION_CODENAME:?}-backports
# The mirror of the release's own suite, as the system's sources name it.
mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
  awk -v s="$VERSION_CODENAME" '$1 == s { print $2; exit }')
if [ -z "$mirror" ]; then
  echo "fetch-qemu: no Debian mirror for $VERSION_CODENAME in apt's sources (run apt-get update)" >&2
  exit 1
fi

apt=$dest/apt
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/unpacked"
echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt/sources.list"
opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
  -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Dir::State::status=/dev/null
  -o APT::Architectures::=amd64 -o APT::Sandbox::User=root -q)
echo "fetch-qemu: qemu-user from $suite ($mirror)"
apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; exit 1; }
(cd "$apt" && apt-get "${opts[@]}" download "qemu-user/$suite") >"$apt/download.log" 2>&1 ||
  { cat "$apt/download.log" >&2; exit 1; }
dpkg-deb -x "$apt"/qemu-user_*.deb "$apt/unpacked"
install -m 755 "$apt/unpacked/usr/bin/qemu-i386" "$qemu.new"
rm -rf "$apt"
if ! version_ok "$qemu.new"; then
  echo "fetch-qemu: $suite's qemu-i386 is older than $min_major: $("$qemu.new" --version | head -n1)" >&2
  exit 1
fi
mv "$qemu.new" "$qemu"
echo "fetch-qemu: $("$qemu" --version | head -n1)"
