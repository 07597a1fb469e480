#!/bin/bash
# Prepares what the i686 test tier runs on (make setup calls this; idempotent):
# qemu-i386 under build/qemu (fetch-qemu.sh), the fixes preloaded into 32-bit
# Wine (qemufix.c), and a check that this kernel gives a user namespace its own binfmt_misc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
preload=$root/build/qemu/preload

"$here/fetch-qemu.sh"

# The fixes, built with the host's compiler for i386 without any 32-bit libc: it needs
# none. A 64-bit process finds an empty library at the same $LIB path.
lib32=$preload/lib/i386-linux-gnu/libqemufix.so
lib64=$preload/lib/x86_64-linux-gnu/libqemufix.so
if [ ! -f "$lib32" ] || [ "$here/qemufix.c" -nt "$lib32" ] || [ ! -f "$lib64" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$(dirname "$lib32")" "$(dirname "$lib64")"
  gcc -m32 -ffreestanding -nostdinc -fno-stack-protector -fno-tree-loop-distribute-patterns -fPIC -O2 \
    -Wall -Wextra -Werror -c "$here/qemufix.c" -o "$work/qemufix.o"
  ld -m elf_i386 -shared --hash-style=both -o "$lib32" "$work/qemufix.o"
  : >"$work/empty.c"
  gcc -c "$work/empty.c" -o "$work/empty.o"
  ld -m elf_x86_64 -shared -o "$lib64" "$work/empty.o"
fi

if ! out=$("$root/tools/with-i386" /usr/lib/wine/wine --version 2>&1); then
  echo "setup: 32-bit programs cannot run here, so the i686 tests cannot: $out" >&2
  if ! unshare --user --map-root-user true 2>/dev/null; then
    echo "setup: the kernel refuses user namespaces (unshare --user failed; see /proc/sys/user/max_user_namespaces)" >&2
  fi
  exit 1
fi
