#!/usr/bin/env bash
# ELF objects as GCC writes them: this project's own sources (at a pinned commit) compiled here
# with g++ -g -O2, stored with vorn-ingest and written back with vorn-materialize, against the
# obvious alternative of keeping each object compressed on its own with zstd -1.
#
#   RATIO elf_build_stored_over_raw            stored record bytes of one build / its raw bytes
#   RATIO elf_build_stored_over_zstd           the same / the zstd -1 bytes of its objects
#   RATIO elf_function_change_added_over_object  record bytes a rebuild with one function body
#                                              changed adds / raw bytes of that object
#   RATIO elf_function_change_added_over_zstd  the same / zstd -1 bytes of the changed object
#   RATIO elf_header_change_added_over_rebuilt record bytes a rebuild after one member function
#                                              is added to the error class (seen by most units)
#                                              adds / raw bytes of the objects that changed
#   RATIO elf_header_change_added_over_zstd    the same / zstd -1 bytes of those objects
#   RATIO elf_ingest_time_over_sha256sum       vorn-ingest of the build into a new store /
#                                              sha256sum of the same files (both on all cores)
#   RATIO elf_materialize_time_over_cp         vorn-materialize of its tree / cp -r of the files
#
# Record bytes and zstd bytes are deterministic: those figures have no spread across runs. The
# timings alternate the two sides (A B A B ...) for ELF_BENCH_RUNS rounds (default 5) and print
# the median of the per-round ratios with their minimum and maximum.
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
BIN=$BUILD_DIR/bin
CORPUS=${ELF_CORPUS_DIR:-$BUILD_DIR/elf-corpus}
RUNS=${ELF_BENCH_RUNS:-5}
JOBS=${JOBS:-6}
# A fixed input, not the working tree.
VORN_COMMIT=f5d36d6
CXX=${CXX:-g++}

for tool in vorn-ingest vorn-materialize; do
  [ -x "$BIN/$tool" ] || { echo "elf_bench: $BIN/$tool not built" >&2; exit 1; }
done
command -v zstd >/dev/null || { echo "elf_bench: zstd is not installed" >&2; exit 1; }

# The corpus recipe runs from here to the end of the block that builds the corpus: a change
# between the two recipe lines rebuilds it, a change elsewhere in this script does not.
# recipe: begin
# compile_tree SRC OUT: every unit of the tree, as the build compiles it.
compile_tree() {
  local src=$1 out=$2
  mkdir -p "$out"
  # shellcheck disable=SC2016
  (cd "$src" && find . -path '*/src/*.cpp' -o -path './tools/*.cpp' | grep -v '/tests/\|/fuzz/' |
    sort) | xargs -P "$JOBS" -I{} sh -c '
      name=$(echo "{}" | sed "s|^\./||; s|/|__|g; s|\.cpp$|.o|")
      "$0" -c -std=c++20 -O2 -g -w $(cd "$1" && find . -type d -name include -printf "-I$1/%P ") \
        -I"$1/$(dirname "{}")" -ffile-prefix-map="$1"=/vorn -o "$2/$name" "$1/{}" ||
        echo "elf_bench: {} does not compile" >&2' "$CXX" "$src" "$out"
}

# insert_after FILE ANCHOR LINE: LINE after the first line that is exactly ANCHOR.
insert_after() {
  ANCHOR=$2 ADDED=$3 python3 -B - "$1" <<'PY'
import os, sys
path = sys.argv[1]
text = open(path).read()
anchor = os.environ["ANCHOR"] + "\n"
at = text.find(anchor)
if at < 0:
    sys.exit("elf_bench: anchor not found in " + path)
at += len(anchor)
open(path, "w").write(text[:at] + os.environ["ADDED"] + "\n" + text[at:])
PY
}

key=$( (echo "$VORN_COMMIT"; sed -n '/^# recipe: begin$/,/^# recipe: end$/p' "$0"
  "$CXX" --version | head -n 1) | sha1sum | cut -c1-40)
if [ ! -f "$CORPUS/READY" ] || [ "$(cat "$CORPUS/READY")" != "$key" ]; then
  rm -rf "$CORPUS"
  mkdir -p "$CORPUS/src"
  git -C "$SRC_DIR" archive "$VORN_COMMIT" core-boundary tools bridge | tar x -C "$CORPUS/src"
  echo "elf_bench: compiling this project's sources at $VORN_COMMIT ($JOBS jobs)" >&2
  compile_tree "$CORPUS/src" "$CORPUS/base"
  # One function body changed in one source.
  f=$CORPUS/src/core-boundary/support/src/Path.cpp
  cp "$f" "$f.orig"
  insert_after "$f" "  size_t Sep = Path.rfind('/');" "  if (Sep == 0 && Path.size() == 1) return Path;"
  mkdir -p "$CORPUS/function"
  cp -r "$CORPUS/base/." "$CORPUS/function/"
  "$CXX" -c -std=c++20 -O2 -g -w $(cd "$CORPUS/src" && find . -type d -name include -printf "-I$CORPUS/src/%P ") \
    -ffile-prefix-map="$CORPUS/src"=/vorn -o "$CORPUS/function/core-boundary__support__src__Path.o" "$f"
  mv "$f.orig" "$f"
  # One member function added to a class most units see.
  h=$CORPUS/src/core-boundary/support/include/vorn/support/Error.h
  insert_after "$h" "  static Error success() { return Error(); }" \
    "  bool holdsPayload() const { return Payload != nullptr; }"
  compile_tree "$CORPUS/src" "$CORPUS/header"
  echo "$key" >"$CORPUS/READY"
fi
# recipe: end

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-elf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$SRC_DIR/bench/support/figures.sh"
raw_of() { cat "$@" | wc -c; }
zstd_of() { local n=0 f; for f in "$@"; do n=$((n + $(zstd -1 -q -c "$f" | wc -c))); done; echo $n; }
# The objects of directory $2 whose bytes differ from those of the same name in $1.
changed_objects() { local f; for f in "$2"/*.o; do cmp -s "$f" "$1/$(basename "$f")" || echo "$f"; done; }

base=$CORPUS/base
mapfile -t base_objs < <(find "$base" -name '*.o' | sort)
raw=$(raw_of "${base_objs[@]}")
zraw=$(zstd_of "${base_objs[@]}")
store=$work/store
"$BIN/vorn-ingest" --cas="$store" --tree --stats "$base" >"$work/tree.txt" 2>"$work/stats"
stored=$(stored_of "$work/stats")
echo "build: ${#base_objs[@]} objects, $raw raw bytes, $zraw zstd -1 bytes, $stored record bytes"
echo "RATIO elf_build_stored_over_raw $(ratio "$stored" "$raw") (deterministic: no spread)"
echo "RATIO elf_build_stored_over_zstd $(ratio "$stored" "$zraw") (deterministic: no spread)"

for change in function header; do
  mapfile -t objs < <(changed_objects "$base" "$CORPUS/$change")
  [ "${#objs[@]}" -gt 0 ] || { echo "elf_bench: the $change change changed no object" >&2; exit 1; }
  craw=$(raw_of "${objs[@]}")
  czstd=$(zstd_of "${objs[@]}")
  "$BIN/vorn-ingest" --cas="$store" --stats "${objs[@]}" >/dev/null 2>"$work/stats-$change"
  added=$(stored_of "$work/stats-$change")
  echo "$change change: ${#objs[@]} objects changed, $craw raw bytes, $czstd zstd -1 bytes," \
    "$added record bytes added"
  over=$([ "$change" = function ] && echo object || echo rebuilt)
  echo "RATIO elf_${change}_change_added_over_$over $(ratio "$added" "$craw") (deterministic: no spread)"
  echo "RATIO elf_${change}_change_added_over_zstd $(ratio "$added" "$czstd") (deterministic: no spread)"
done

ingest_once() { rm -rf "$work/speed"; "$BIN/vorn-ingest" --cas="$work/speed" "$base"; }
hash_once() { printf '%s\0' "${base_objs[@]}" | xargs -0 -P "$(nproc)" -n 8 sha256sum; }
tree_id=$(tail -n 1 "$work/tree.txt")
materialize_once() {
  rm -rf "$work/out" && mkdir "$work/out"
  "$BIN/vorn-materialize" --cas="$store" --output-prefix="$work/out" "$tree_id"
}
copy_once() { rm -rf "$work/copy" && cp -r "$base" "$work/copy"; }
ingest_once >/dev/null; hash_once >/dev/null; materialize_once; copy_once
: >"$work/ingest"
: >"$work/mat"
for ((i = 0; i < RUNS; i++)); do
  a=$(elapsed_ns ingest_once); b=$(elapsed_ns hash_once)
  echo "$(ratio "$a" "$b")" >>"$work/ingest"
  a=$(elapsed_ns materialize_once); b=$(elapsed_ns copy_once)
  echo "$(ratio "$a" "$b")" >>"$work/mat"
done
diff -r "$base" "$work/out/$(basename "$base")" >/dev/null 2>&1 || diff -r "$base" "$work/out" \
  >/dev/null || { echo "elf_bench: materialized tree differs from the input" >&2; exit 1; }
read -r med lo hi < <(median_spread <"$work/ingest")
echo "RATIO elf_ingest_time_over_sha256sum $med (min $lo, max $hi, $RUNS rounds, $(nproc) cores, load $(cut -d" " -f1 /proc/loadavg))"
read -r med lo hi < <(median_spread <"$work/mat")
echo "RATIO elf_materialize_time_over_cp $med (min $lo, max $hi, $RUNS rounds, load $(cut -d" " -f1 /proc/loadavg))"
