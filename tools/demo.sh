#!/bin/bash
# End-to-end demonstration of what is built so far.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== deliverables (dist/win32)"
ls -l dist/win32
tools/check-deliverables dist/win32 || true
