#!/usr/bin/env bash
# Deduplication and speed on real code: the corpus of bench/corpus/setup.sh (RocksDB, zstd,
# lz4 and this project's sources, compiled here at four levels and converted to Mach-O),
# measured through the installed programs vorn-ingest and vorn-materialize.
#
# Per level (O0-g, O2-g-dwarf4, O2-g-dwarf5, O2):
#   RATIO corpus_<level>_stored_over_raw      stored record bytes of one build / its raw bytes
#   RATIO corpus_<level>_change_new_over_object  record bytes that a one-statement rebuild of
#                                             one unit adds / raw bytes of that object
#                                             (median of the changes in changes.txt)
#   RATIO corpus_<level>_unchanged_rebuild_added_bytes  record bytes that ingesting the same
#                                             build again (with its tree) adds
# Speed (level O2-g-dwarf5, page cache warm, CORPUS_BENCH_RUNS rounds, default 5):
#   RATIO corpus_ingest_1thread_mib_per_s     raw MiB / s of vorn-ingest -j 1 into a new store
#   RATIO corpus_ingest_8jobs_mib_per_s       the same with 8 jobs (vorn-ingest -j 8)
#   RATIO corpus_ingest_mib_per_s             the same with one job per core
#   RATIO corpus_materialize_time_over_cp     vorn-materialize of the tree / cp -r of the
#                                             files, sides alternated, median of per-round ratios
# Record bytes are deterministic: the dedup figures have no spread across runs; their spread
# over the changes is printed beside them. Timings print median and min..max.
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
BIN=$BUILD_DIR/bin
CORPUS_DIR=${CORPUS_DIR:-$BUILD_DIR/corpus}
RUNS=${CORPUS_BENCH_RUNS:-5}
LEVELS="O0-g O2-g-dwarf4 O2-g-dwarf5 O2"

for tool in vorn-ingest vorn-materialize; do
  [ -x "$BIN/$tool" ] || { echo "corpus_bench: $BIN/$tool not built" >&2; exit 1; }
done
CORPUS_DIR=$CORPUS_DIR SRC_DIR=$SRC_DIR bash "$SRC_DIR/bench/corpus/setup.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-corpus-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$SRC_DIR/bench/support/figures.sh"
raw_of() { find "$1" -name '*.o' -exec cat {} + | wc -c; }

for level in $LEVELS; do
  base=$CORPUS_DIR/macho/$level/base
  raw=$(raw_of "$base")
  store=$work/store-$level
  "$BIN/vorn-ingest" --cas="$store" --tree --stats "$base" >"$work/tree-$level.txt" \
    2>"$work/stats-$level"
  stored=$(stored_of "$work/stats-$level")
  echo "$level: $(find "$base" -name '*.o' | wc -l) objects, $raw raw bytes, $stored record bytes"
  echo "RATIO corpus_${level}_stored_over_raw $(ratio "$stored" "$raw")"

  "$BIN/vorn-ingest" --cas="$store" --tree --stats "$base" >/dev/null 2>"$work/again-$level"
  echo "RATIO corpus_${level}_unchanged_rebuild_added_bytes $(stored_of "$work/again-$level")"

  : >"$work/changes-$level"
  for changed in "$CORPUS_DIR/macho/$level/changed"/*/*.o; do
    before=$base/$(basename "$changed")
    cmp -s "$changed" "$before" &&
      { echo "corpus_bench: $changed compiled to the same bytes" >&2; exit 1; }
    "$BIN/vorn-ingest" --cas="$store" --stats "$changed" >/dev/null 2>"$work/one"
    added=$(stored_of "$work/one")
    size=$(wc -c <"$changed")
    echo "  change $(basename "$changed"): $added new record bytes of $size raw"
    ratio "$added" "$size" >>"$work/changes-$level"
    echo >>"$work/changes-$level"
  done
  read -r med lo hi < <(median_spread <"$work/changes-$level")
  echo "RATIO corpus_${level}_change_new_over_object $med (min $lo, max $hi over" \
    "$(wc -l <"$work/changes-$level") changes)"
done

# Speed on one level.
speed_level=O2-g-dwarf5
base=$CORPUS_DIR/macho/$speed_level/base
raw=$(raw_of "$base")
ingest_fresh() {
  rm -rf "$work/speed"
  "$BIN/vorn-ingest" --cas="$work/speed" "$@" "$base" >/dev/null
}
# The job counts alternate within each round, so a change in the machine's
# load reaches all of them alike.
JOB_COUNTS="1 8 0"
for jobs in $JOB_COUNTS; do
  ingest_fresh -j "$jobs" # warm-up
  : >"$work/rates-$jobs"
done
for ((i = 0; i < RUNS; i++)); do
  for jobs in $JOB_COUNTS; do
    t=$(elapsed_ns ingest_fresh -j "$jobs")
    awk -v b="$raw" -v t="$t" 'BEGIN { printf "%.2f\n", b / 1048576 / (t / 1e9) }' >>"$work/rates-$jobs"
  done
done
for jobs in $JOB_COUNTS; do
  read -r med lo hi < <(median_spread <"$work/rates-$jobs")
  case $jobs in
  1) name=corpus_ingest_1thread_mib_per_s ;;
  0) name=corpus_ingest_mib_per_s ;;
  *) name=corpus_ingest_${jobs}jobs_mib_per_s ;;
  esac
  echo "RATIO $name $med (min $lo, max $hi, $RUNS runs, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
done

tree_id=$(tail -n 1 "$work/tree-$speed_level.txt")
materialize_once() {
  rm -rf "$work/out" && mkdir "$work/out"
  "$BIN/vorn-materialize" --cas="$work/store-$speed_level" --output-prefix="$work/out" "$tree_id"
}
copy_once() { rm -rf "$work/copy" && cp -r "$base" "$work/copy"; }
materialize_once
copy_once
: >"$work/mat"
for ((i = 0; i < RUNS; i++)); do
  a=$(elapsed_ns materialize_once)
  b=$(elapsed_ns copy_once)
  ratio "$a" "$b" >>"$work/mat"
  echo >>"$work/mat"
done
diff -r "$base" "$work/out/$(basename "$base")" >/dev/null 2>&1 || diff -r "$base" "$work/out" \
  >/dev/null || { echo "corpus_bench: materialized tree differs from the input" >&2; exit 1; }
read -r med lo hi < <(median_spread <"$work/mat")
echo "RATIO corpus_materialize_time_over_cp $med (min $lo, max $hi, $RUNS rounds)"
