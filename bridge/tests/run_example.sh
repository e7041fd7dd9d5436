#!/usr/bin/env bash
# Runs the example host twice on a scratch store and compares its standard
# output with the expected text each time; standard error must stay empty.
# usage: run_example.sh <example program> <plug-in> <expected output>
set -euo pipefail
program=$1 plugin=$2 expected=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/vornbridge-example.XXXXXX")
trap 'rm -rf "$dir"' EXIT
for run in 1 2; do
  "$program" "$plugin" "$dir/store" >"$dir/out" 2>"$dir/err"
  if ! diff -u "$expected" "$dir/out"; then
    echo "run $run: unexpected output" >&2
    exit 1
  fi
  if [ -s "$dir/err" ]; then
    echo "run $run: unexpected diagnostics:" >&2
    cat "$dir/err" >&2
    exit 1
  fi
done
# Misuse is reported, not crashed on.
if "$program" >/dev/null 2>&1; then
  echo "running without arguments succeeded" >&2
  exit 1
fi
if "$program" "$dir/no-such-plugin.so" "$dir/store" >/dev/null 2>"$dir/err"; then
  echo "a missing plug-in was not reported" >&2
  exit 1
fi
grep -q "cannot load" "$dir/err"
echo "example host: both runs as expected"
