#!/bin/bash
# Installs what the build, the tests and the demo need, when it is missing. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The i686 test tier needs Wine's 32-bit side: Debian's i386 packages.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture to dpkg"
  $sudo dpkg --add-architecture i386
fi

mapfile -t wanted < <(cat "$root/tools/apt-packages.txt" "$root/tools/apt-packages-i386.txt" | grep -v '^\s*#' | grep -v '^\s*$')
# Node.js and npm, for the dashboard's front-end packages: the machine's own when it has
# them (a newer build), else Debian's.
command -v node >/dev/null && command -v npm >/dev/null || wanted+=(nodejs npm)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q -o DPkg::Lock::Timeout=900
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}"
fi

# Linux locales that Wine maps to the runtime library's German, Spanish, US English and
# Chinese (code page 936) locales.
need_gen=0
for loc in de_DE.UTF-8 es_ES.UTF-8 en_US.UTF-8 zh_CN.UTF-8; do
  short=$(echo "$loc" | sed 's/UTF-8/utf8/')
  if ! locale -a 2>/dev/null | grep -qx "$short"; then
    grep -q "^$loc UTF-8" /etc/locale.gen 2>/dev/null || echo "$loc UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
    need_gen=1
  fi
done
if [ $need_gen -eq 1 ]; then
  $sudo locale-gen
fi
# qemu-i386 and the namespace in which 32-bit Wine runs the i686 tests.
"$root/tools/i386/prepare.sh"
# The dashboard's npm packages (Chart.js, served by tallyserver; playwright-core for the
# browser tests), exactly as package-lock.json pins them; again only when the lockfile
# changed. No browser is downloaded: the tests use Debian's chromium.
stamp="$root/node_modules/.tally-lock.sha256"
want=$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: npm ci"
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi
echo "setup: ready"
