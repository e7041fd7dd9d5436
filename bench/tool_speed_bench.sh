#!/usr/bin/env bash
# vorn-ingest and vorn-materialize against the programs a user would compare
# them with, through the installed programs, sides interleaved (A B A B ...),
# the median of the per-round ratios printed with its spread:
#
#   RATIO ingest_one_worker_over_one_sha256sum      vorn-ingest -j 1 --tree into a new store /
#                                                   one sha256sum over the same files
#   RATIO ingest_all_workers_over_sha256sum_procs   vorn-ingest -j N / N sha256sum processes
#                                                   (xargs -P N) over the same files
#   RATIO ingest_all_workers_speedup                vorn-ingest -j 1 time / -j N time
#   RATIO materialize_over_cp                       vorn-materialize of that tree / cp -r of
#                                                   the same files
#
# Objects: 300 from the real-code corpus of bench/corpus/setup.sh when that is
# there (in CORPUS_DIR, default $BUILD_DIR/corpus: RocksDB, zstd and lz4
# sources compiled here), else the generated C++
# corpus of testing/machogen/make_corpus.py (TOOL_BENCH_CORPUS=DIR takes the
# objects of DIR instead). Page cache warm; N = nproc.
# Run by scripts/run-bench.sh with BUILD_DIR and SRC_DIR set.
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
BIN=$BUILD_DIR/bin
ROUNDS=${TOOL_BENCH_ROUNDS:-5}
# The real-code corpus, as bench/corpus_bench.sh finds it.
CORPUS_DIR=${CORPUS_DIR:-$BUILD_DIR/corpus}
OBJECTS=${TOOL_BENCH_OBJECTS:-300}
N=$(nproc)
for tool in vorn-ingest vorn-materialize; do
  [ -x "$BIN/$tool" ] || { echo "tool_speed_bench: $BIN/$tool not built" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-tool-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/objs"

if [ -n "${TOOL_BENCH_CORPUS:-}" ]; then
  # A directory of objects given by hand.
  find "$TOOL_BENCH_CORPUS" -name '*.o' | sort | sed -n "1,${OBJECTS}p" |
    while read -r f; do cp "$f" "$work/objs/"; done
  corpus="$TOOL_BENCH_CORPUS"
elif [ -f "$SRC_DIR/bench/corpus/setup.sh" ] && CORPUS_DIR=$CORPUS_DIR \
  bash "$SRC_DIR/bench/corpus/setup.sh" >"$work/setup.log" 2>&1; then
  # Every level's base objects, in a fixed order, until there are enough.
  find "$CORPUS_DIR/macho" -path '*/base/*.o' | sort | sed -n "1,${OBJECTS}p" |
    while read -r f; do
      level=$(basename "$(dirname "$(dirname "$f")")")
      cp "$f" "$work/objs/${level}__$(basename "$f")"
    done
  corpus="real code (bench/corpus)"
else
  mkdir -p "$work/elf"
  python3 -B "$SRC_DIR/testing/machogen/make_corpus.py" "$work/src" "$OBJECTS" >"$work/units.txt"
  # shellcheck disable=SC2016
  sed 's/\.cpp$//' "$work/units.txt" | xargs -P "$N" -I{} sh -c '
    g++ -c -g -I "$1/src" -o "$1/elf/{}.o" "$1/src/{}.cpp" &&
    python3 -B "$2/testing/machogen/elf2macho.py" "$1/elf/{}.o" "$1/objs/{}.o"' \
    sh "$work" "$SRC_DIR"
  corpus="generated (testing/machogen/make_corpus.py)"
fi
count=$(find "$work/objs" -name '*.o' | wc -l)
bytes=$(cat "$work"/objs/*.o | wc -c)
echo "objects: $count, $bytes bytes, $corpus; $N cores; $ROUNDS rounds; load $(cut -d" " -f1-3 /proc/loadavg)"

. "$SRC_DIR/bench/support/figures.sh"
# report NAME "A1 A2 ..." "B1 B2 ...": the median of the per-round ratios A/B
# with their smallest and largest.
report() {
  python3 - "$1" "$2" "$3" <<'PY'
import statistics, sys
name, a, b = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
r = sorted(float(x) / float(y) for x, y in zip(a, b))
print(f"RATIO {name} {statistics.median(r):.3f} (min {r[0]:.3f}, max {r[-1]:.3f}, {len(r)} rounds)")
PY
}
ms() { python3 -c "import statistics,sys; v=[int(x)/1e6 for x in sys.argv[1:]]; print(f'{statistics.median(v):.1f} ms (min {min(v):.1f}, max {max(v):.1f})')" "$@"; }

ingest() {
  rm -rf "$work/store"
  "$BIN/vorn-ingest" --cas="$work/store" -j "$1" --tree "$work/objs" >"$work/tree.txt"
}
sha_one() { sha256sum "$work"/objs/*.o >/dev/null; }
per_proc=$(((count + N - 1) / N))
sha_many() { find "$work/objs" -name '*.o' -print0 | xargs -0 -P "$N" -n "$per_proc" sha256sum >/dev/null; }
materialize() {
  rm -rf "$work/out"
  mkdir "$work/out"
  "$BIN/vorn-materialize" --cas="$work/store" --output-prefix="$work/out" "$(tail -n 1 "$work/tree.txt")"
}
copy() {
  rm -rf "$work/copy"
  cp -r "$work/objs" "$work/copy"
}

# Warm-up: every file read once, the store made once.
sha_one
ingest "$N"
i1=() s1=() iN=() sN=() m=() c=()
for ((r = 0; r < ROUNDS; r++)); do
  i1+=("$(elapsed_ns ingest 1)")
  s1+=("$(elapsed_ns sha_one)")
  iN+=("$(elapsed_ns ingest "$N")")
  sN+=("$(elapsed_ns sha_many)")
  m+=("$(elapsed_ns materialize)")
  c+=("$(elapsed_ns copy)")
done
diff -r "$work/objs" "$work/out" >/dev/null ||
  { echo "tool_speed_bench: materialized tree differs from the input" >&2; exit 1; }
echo "ingest -j 1: $(ms "${i1[@]}"); sha256sum: $(ms "${s1[@]}")"
echo "ingest -j $N: $(ms "${iN[@]}"); $N sha256sum processes: $(ms "${sN[@]}")"
echo "materialize: $(ms "${m[@]}"); cp -r: $(ms "${c[@]}")"
report ingest_one_worker_over_one_sha256sum "${i1[*]}" "${s1[*]}"
report ingest_all_workers_over_sha256sum_procs "${iN[*]}" "${sN[*]}"
report ingest_all_workers_speedup "${i1[*]}" "${iN[*]}"
report materialize_over_cp "${m[*]}" "${c[*]}"
