#!/usr/bin/env bash
# Deduplication of vorn-ingest on a corpus of
# C++ objects that share headers (testing/machogen/make_corpus.py, g++ -g,
# elf2macho.py), built here at benchmark time.
#
#   RATIO dedup_stored_over_raw            stored record bytes / raw bytes, first build
#   RATIO dedup_rebuild_added_over_object  record bytes a rebuild with one function
#                                          changed adds / raw bytes of the changed object
#   (record bytes: the stored objects' index and data records, without the file
#   space the store reserves ahead for each writing thread; the file growth is
#   printed beside them)
#
# (Speed: bench/tool_speed_bench.sh.)
# Run by scripts/run-bench.sh with BUILD_DIR and SRC_DIR set.
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
BIN=$BUILD_DIR/bin
UNITS=${INGEST_BENCH_UNITS:-48}
JOBS=$(nproc)
CXX=${CXX:-g++}

for tool in vorn-ingest vorn-materialize; do
  [ -x "$BIN/$tool" ] || { echo "ingest_bench: $BIN/$tool not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-ingest-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build_objects OUTDIR [--changed]: the corpus sources are written to (and
# kept in) $work/src, so a second call recompiles in the same place, as a
# real rebuild would; objects land in OUTDIR.
build_objects() {
  local out=$1
  shift
  mkdir -p "$out" "$work/elf"
  python3 -B "$SRC_DIR/testing/machogen/make_corpus.py" "$@" "$work/src" "$UNITS" \
    >"$work/units.txt"
  # shellcheck disable=SC2016
  sed 's/\.cpp$//' "$work/units.txt" | xargs -P "$JOBS" -I{} sh -c '
    "$0" -c -g -I "$1/src" -o "$1/elf/{}.o" "$1/src/{}.cpp" &&
    python3 -B "$2/testing/machogen/elf2macho.py" "$1/elf/{}.o" "$3/{}.o"' \
    "$CXX" "$work" "$SRC_DIR" "$out"
}

. "$SRC_DIR/bench/support/figures.sh"

echo "corpus: $UNITS units, $JOBS jobs"
build_objects "$work/obj1"
raw=$(cat "$work"/obj1/*.o | wc -c)

# Dedup over the first build.
"$BIN/vorn-ingest" --cas="$work/store" --stats "$work/obj1" >/dev/null 2>"$work/stats1"
cat "$work/stats1"
stored=$(stored_of "$work/stats1")
echo "RATIO dedup_stored_over_raw $(ratio "$stored" "$raw")"

# Rebuild with one function changed in unit 0: what the whole second build adds.
build_objects "$work/obj2" --changed
changed_raw=$(wc -c <"$work/obj2/unit_000.o")
cmp -s "$work/obj1/unit_000.o" "$work/obj2/unit_000.o" &&
  { echo "ingest_bench: the changed unit compiled to the same bytes" >&2; exit 1; }
"$BIN/vorn-ingest" --cas="$work/store" --stats "$work/obj2" >/dev/null 2>"$work/stats2"
cat "$work/stats2"
added=$(stored_of "$work/stats2")
echo "changed object: $changed_raw raw bytes, rebuild added $added bytes"
echo "RATIO dedup_rebuild_added_over_object $(ratio "$added" "$changed_raw")"

# Ingest and materialize times against sha256sum and cp -r, side by side
# over rounds: bench/tool_speed_bench.sh.
