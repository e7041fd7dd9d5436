#!/usr/bin/env bash
# Builds every fuzz target with the fuzzer's GCC plug-in compiler and fuzzes
# each for FUZZ_SECONDS (default 60). New crash inputs are copied into the
# target's crashes/ directory, which `make check` replays from then on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=$top/build-fuzz
cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=afl-gcc-fast -DCMAKE_CXX_COMPILER=afl-g++-fast >/dev/null
cmake --build "$build" -j"$(nproc)"
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
while IFS='|' read -r name corpus crashes; do
  [ -n "$name" ] || continue
  out=$build/findings/$name
  rm -rf "$out"
  echo "== fuzzing $name for ${seconds}s"
  afl-fuzz -V "$seconds" -i "$corpus" -o "$out" -- "$build/fuzz/$name" || true
  found=("$out"/default/crashes/id:*)
  if [ -e "${found[0]}" ]; then
    mkdir -p "$crashes"
    cp "${found[@]}" "$crashes/"
    echo "$name: ${#found[@]} crash inputs saved to $crashes"
  else
    echo "$name: no crashes"
  fi
done < "$build/fuzz-targets.txt"
