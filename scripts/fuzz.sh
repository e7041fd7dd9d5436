#!/usr/bin/env bash
# Builds every fuzz target with the fuzzer's compiler wrappers and
# AddressSanitizer + UndefinedBehaviorSanitizer, and fuzzes each for
# FUZZ_SECONDS (default 60). New crash inputs (sanitizer reports included)
# are copied into the target's crashes/ directory, which `make check` replays
# from then on, in the plain and the ASan+UBSan builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
build=$top/build-fuzz
# The wrappers add the sanitizers themselves: ASan with its runtime, UBSan
# as traps (a finding ends the input with SIGILL, which the fuzzer keeps).
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
# The GCC plug-in mode is preferred; Debian 12's package ships a plug-in that
# refuses the distribution's own GCC build, so fall back to the classic
# assembler-instrumenting wrappers when a probe compile fails.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main(void) { return 0; }' > "$probe/p.c"
if afl-gcc-fast "$probe/p.c" -o "$probe/p" >/dev/null 2>&1; then
  cc=afl-gcc-fast cxx=afl-g++-fast
else
  echo "note: afl-gcc-fast does not work with this GCC; using afl-gcc" >&2
  cc=afl-gcc cxx=afl-g++
fi
cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx >/dev/null
targets=$(cut -d'|' -f1 "$build/fuzz-targets.txt" | grep -v '^$')
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets
status=0
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
# A sanitizer finding must end the run with a signal for the fuzzer to keep
# it as a crash; leaks are not looked for between inputs.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
while IFS='|' read -r name corpus crashes; do
  [ -n "$name" ] || continue
  out=$build/findings/$name
  rm -rf "$out"
  mkdir -p "$(dirname "$out")"
  echo "== fuzzing $name for ${seconds}s"
  # ASan reserves far more address space than afl-fuzz's default limit.
  if ! afl-fuzz -m none -V "$seconds" -i "$corpus" -o "$out" -- "$build/fuzz/$name" \
      > "$out.log" 2>&1; then
    echo "$name: afl-fuzz failed; see $out.log" >&2
    status=1
    continue
  fi
  grep -E 'execs_done|saved_crashes' "$out/default/fuzzer_stats" 2>/dev/null | tr -s ' ' | sed "s/^/  $name: /"
  found=("$out"/default/crashes/id:*)
  if [ -e "${found[0]}" ]; then
    mkdir -p "$crashes"
    cp "${found[@]}" "$crashes/"
    echo "$name: ${#found[@]} crash inputs saved to $crashes"
  else
    echo "$name: no crashes"
  fi
done < "$build/fuzz-targets.txt"
exit $status
