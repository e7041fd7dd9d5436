#!/usr/bin/env bash
# The front door: the main job end to end on a local store in a scratch
# directory. Each step lives in scripts/demo.d/ and shows only what really runs.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BIN=$SRC/build/bin
LIB=$SRC/build/lib
DEMO_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
export SRC BIN LIB DEMO_DIR
trap 'rm -rf "$DEMO_DIR"' EXIT
echo "demo directory: $DEMO_DIR"
for step in "$SRC"/scripts/demo.d/*.sh; do
  [ -f "$step" ] || continue
  echo
  echo "=== $(basename "$step" .sh)"
  # shellcheck source=/dev/null
  source "$step"
done
echo
echo "demo finished"
