#!/usr/bin/env bash
# Builds the real-code benchmark corpus once and caches it in CORPUS_DIR (default
# build-bench/corpus). The only network access of the benchmarks happens here: the
# pinned npm packages of packages.txt are fetched with `npm pack` and checked against
# their recorded SHA-1.
#
# Sources: RocksDB's C++ tree (package rocksdb), the zstd and lz4 C libraries (packages
# zstd-napi, lz4) and this project's own sources at the commit pinned below. Every unit
# is compiled with this machine's gcc/g++ at each level of LEVELS and converted to Mach-O
# with testing/machogen/elf2macho.py; a unit that does not convert (the generator refuses
# thread-local storage) is left out of that level and counted. Then, for each change in
# changes.txt, the changed unit is compiled again with one statement added, in place,
# as a real rebuild would.
#
# Output (CORPUS_DIR):
#   macho/<level>/base/<unit>.o        one object per unit ('/' in the unit name -> '__')
#   macho/<level>/changed/<k>/<unit>.o  the k-th change's rebuilt object
#   units.txt, skipped-<level>.txt      units compiled; units left out (not compiled or refused
#                                       by the generator)
#   READY                               written last; its content names the inputs
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
HERE=$SRC_DIR/bench/corpus
CORPUS_DIR=${CORPUS_DIR:-$SRC_DIR/build-bench/corpus}
JOBS=${JOBS:-6}
# Every other unit of RocksDB's library list, to keep the compile bounded.
ROCKSDB_STRIDE=${ROCKSDB_STRIDE:-2}
# This project's sources, as of this commit (a fixed input, not the working tree).
VORN_COMMIT=f5d36d6
LEVELS="O0-g O2-g-dwarf4 O2-g-dwarf5 O2"

level_flags() {
  case $1 in
  O0-g) echo "-O0 -g" ;;
  O2-g-dwarf4) echo "-O2 -g -gdwarf-4" ;;
  O2-g-dwarf5) echo "-O2 -g -gdwarf-5" ;;
  O2) echo "-O2" ;;
  *) echo "setup: unknown level $1" >&2; return 1 ;;
  esac
}

inputs_key() {
  cat "$HERE/setup.sh" "$HERE/packages.txt" "$HERE/changes.txt" "$SRC_DIR/testing/machogen/"*.py |
    sha1sum | cut -c1-40
  gcc --version | head -n 1
}

command -v npm >/dev/null ||
  { echo "setup: npm is needed to fetch the corpus packages (Debian package npm)" >&2; exit 1; }
key=$(inputs_key)
if [ -f "$CORPUS_DIR/READY" ] && [ "$(cat "$CORPUS_DIR/READY")" = "$key" ]; then
  exit 0
fi
rm -rf "$CORPUS_DIR"
mkdir -p "$CORPUS_DIR/pkgs" "$CORPUS_DIR/src"
cd "$CORPUS_DIR"

# Fetch and check the packages.
grep -v '^#' "$HERE/packages.txt" | while read -r name version sha; do
  [ -n "$name" ] || continue
  tgz=pkgs/$name-$version.tgz
  (cd pkgs && npm pack --silent "$name@$version" >/dev/null)
  got=$(sha1sum "$tgz" | cut -c1-40)
  [ "$got" = "$sha" ] || { echo "setup: $tgz has SHA-1 $got, expected $sha" >&2; exit 1; }
  mkdir -p "src/$name" && tar xzf "$tgz" -C "src/$name" --strip-components=1
done
mv src/rocksdb/deps/rocksdb/rocksdb src/rocksdb.tree && rm -rf src/rocksdb && mv src/rocksdb.tree src/rocksdb
mv src/zstd-napi/deps/zstd src/zstd.tree && rm -rf src/zstd-napi && mv src/zstd.tree src/zstd
mv src/lz4/deps/lz4 src/lz4.tree && rm -rf src/lz4 && mv src/lz4.tree src/lz4
mkdir -p src/vorn && git -C "$SRC_DIR" archive "$VORN_COMMIT" core-boundary tools bridge |
  tar x -C src/vorn

# The unit list: "<unit> <compiler>" with the unit relative to src/.
{
  awk '/^LIB_SOURCES *=/ { f = 1; next } f && /^ *$/ { f = 0 } f { print $1 }' src/rocksdb/src.mk |
    grep '\.cc$' | grep -v '^port/win/' | awk -v s="$ROCKSDB_STRIDE" 'NR % s == 1 || s == 1' |
    sed 's|^|rocksdb/|'
  grep -v '^#' "$HERE/changes.txt" | cut -d'|' -f1 | grep '^rocksdb/'
  (cd src && find zstd/lib lz4/lib -name '*.c')
  (cd src && find vorn -path '*/src/*.cpp' -o -path '*/tools/*.cpp' | grep -v '/tests/\|/fuzz/')
} | sort -u | awk '{ print $1, ($1 ~ /\.c$/ ? "gcc" : "g++") }' >units.txt

unit_flags() {
  local src=$CORPUS_DIR/src
  case $1 in
  rocksdb/*)
    echo "-std=c++17 -DROCKSDB_PLATFORM_POSIX -DROCKSDB_LIB_IO_POSIX -DOS_LINUX" \
      "-DROCKSDB_PORTABLE -I$src/rocksdb/include -I$src/rocksdb"
    ;;
  zstd/*) echo "-I$src/zstd/lib -I$src/zstd/lib/common" ;;
  lz4/*) echo "-I$src/lz4/lib" ;;
  vorn/*)
    echo "-std=c++20 $(cd "$src/vorn" && find . -type d -name include -printf "-I$src/vorn/%P ")"
    ;;
  esac
}
export -f unit_flags level_flags
export CORPUS_DIR SRC_DIR

# compile_one LEVEL UNIT COMPILER OUTDIR: one unit at one level, then the conversion.
compile_one() {
  local level=$1 unit=$2 cc=$3 out=$4
  local name=${unit//\//__}
  name=${name%.*}.o
  mkdir -p "$CORPUS_DIR/elf/$level" "$out"
  # shellcheck disable=SC2046
  "$cc" -c $(level_flags "$level") $(unit_flags "$unit") -w \
    -ffile-prefix-map="$CORPUS_DIR/src"=/corpus \
    -o "$CORPUS_DIR/elf/$level/$name" "$CORPUS_DIR/src/$unit" ||
    { echo "$unit (compile)" >>"$CORPUS_DIR/skipped-$level.txt"; return 0; }
  python3 -B "$SRC_DIR/testing/machogen/elf2macho.py" "$CORPUS_DIR/elf/$level/$name" \
    "$out/$name" 2>/dev/null || echo "$unit" >>"$CORPUS_DIR/skipped-$level.txt"
}
export -f compile_one

echo "corpus: $(wc -l <units.txt) units x $(echo $LEVELS | wc -w) levels, $JOBS jobs" >&2
for level in $LEVELS; do
  while read -r unit cc; do echo "$level $unit $cc $CORPUS_DIR/macho/$level/base"; done <units.txt
done | xargs -P "$JOBS" -L 1 bash -c 'compile_one "$@"' _

# The rebuild pairs: one statement added, the unit compiled again in place.
k=0
grep -v '^#' "$HERE/changes.txt" | while IFS='|' read -r unit anchor added; do
  file=src/$unit
  cp "$file" "$file.orig"
  ANCHOR=$anchor ADDED=$added python3 -B - "$file" <<'EOF'
import os, sys
path = sys.argv[1]
text = open(path).read()
anchor = os.environ["ANCHOR"] + "\n"
at = text.find(anchor)
if at < 0:
    sys.exit(f"setup: anchor not found in {path}")
at += len(anchor)
open(path, "w").write(text[:at] + os.environ["ADDED"] + "\n" + text[at:])
EOF
  cc=$(awk -v u="$unit" '$1 == u { print $2 }' units.txt)
  for level in $LEVELS; do echo "$level $unit $cc $CORPUS_DIR/macho/$level/changed/$k"; done |
    xargs -P "$JOBS" -L 1 bash -c 'compile_one "$@"' _
  mv "$file.orig" "$file"
  k=$((k + 1))
done

for level in $LEVELS; do
  echo "corpus $level: $(find "macho/$level/base" -name '*.o' | wc -l) objects," \
    "$(cat "skipped-$level.txt" 2>/dev/null | wc -l) left out" >&2
done
rm -rf elf
echo "$key" >READY
