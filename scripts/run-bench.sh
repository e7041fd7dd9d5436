#!/usr/bin/env bash
# Runs every benchmark program in <build>/bench/ and every bench/*.sh driver,
# then repeats the RATIO lines together at the end.
set -uo pipefail
build=${1:-build-bench}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for prog in "$build"/bench/*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" 2>&1 | tee -a "$log" || status=1
done
for script in "$top"/bench/*.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$script")"
  BUILD_DIR="$build" SRC_DIR="$top" bash "$script" 2>&1 | tee -a "$log" || status=1
done
echo "== summary"
grep '^RATIO ' "$log" || echo "no RATIO lines"
exit $status
