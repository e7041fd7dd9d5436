# Ingest and materialize: compile a small corpus with gcc and g++, store GCC's
# own ELF objects as one tree, write the tree out elsewhere and check every
# file byte for byte; then rebuild after one function changed and show what
# the rebuild adds. Sourced by scripts/demo.sh (DEMO_DIR, BIN, SRC). Leaves
# DEMO_TREE_ID and "$DEMO_DIR/object-ids.txt" (one object ID a line) for the
# later steps.

ingest_objs=$DEMO_DIR/objects
mkdir -p "$ingest_objs/units" "$ingest_objs/fixtures"

# Compiles the corpus units listed in $DEMO_DIR/units.txt into $1.
ingest_compile_units() {
  while read -r ingest_unit; do
    g++ -c -g -O2 -I "$DEMO_DIR/corpus-src" -o "$1/${ingest_unit%.cpp}.o" \
      "$DEMO_DIR/corpus-src/$ingest_unit"
  done <"$DEMO_DIR/units.txt"
}

echo "--- building the corpus: 12 C++ units sharing two headers, plus the C fixture sources"
python3 -B "$SRC/testing/machogen/make_corpus.py" "$DEMO_DIR/corpus-src" 12 >"$DEMO_DIR/units.txt"
ingest_compile_units "$ingest_objs/units"
for ingest_c in "$SRC"/testing/fixtures/src/*.c; do
  gcc -c -g -O2 -o "$ingest_objs/fixtures/$(basename "$ingest_c" .c).o" "$ingest_c"
done
ingest_count=$(find "$ingest_objs" -type f | wc -l)
ingest_raw=$(find "$ingest_objs" -type f -exec cat {} + | wc -c)
echo "$ingest_count ELF objects straight from gcc, $ingest_raw bytes; the first:"
file -b "$ingest_objs/fixtures/area.o" 2>/dev/null || readelf -h "$ingest_objs/fixtures/area.o" | sed -n '2,8p'

echo
echo "--- vorn-ingest --tree (first lines; the tree ID is the last line)"
"$BIN/vorn-ingest" --cas="$DEMO_DIR/store" --tree --stats "$ingest_objs" \
  >"$DEMO_DIR/ingest.txt" 2>"$DEMO_DIR/ingest-stats.txt"
head -n 3 "$DEMO_DIR/ingest.txt"
echo "..."
tail -n 1 "$DEMO_DIR/ingest.txt"
DEMO_TREE_ID=$(tail -n 1 "$DEMO_DIR/ingest.txt")
export DEMO_TREE_ID
sed '$d' "$DEMO_DIR/ingest.txt" | cut -d' ' -f1 >"$DEMO_DIR/object-ids.txt"
echo "tree ID: $DEMO_TREE_ID"
echo "dedup: $(sed 's/^vorn-ingest: stats: //' "$DEMO_DIR/ingest-stats.txt")"

echo
echo "--- the same objects again: nothing new to store"
"$BIN/vorn-ingest" --cas="$DEMO_DIR/store" --stats "$ingest_objs" >/dev/null \
  2>"$DEMO_DIR/ingest-stats2.txt"
sed 's/^vorn-ingest: stats: //' "$DEMO_DIR/ingest-stats2.txt"

echo
echo "--- a rebuild after one function body changed in unit 0: what it adds to the store"
python3 -B "$SRC/testing/machogen/make_corpus.py" --changed "$DEMO_DIR/corpus-src" 12 >/dev/null
mkdir -p "$DEMO_DIR/rebuild/units"
ingest_compile_units "$DEMO_DIR/rebuild/units"
"$BIN/vorn-ingest" --cas="$DEMO_DIR/store" --stats "$DEMO_DIR/rebuild/units" >/dev/null \
  2>"$DEMO_DIR/ingest-stats3.txt"
sed 's/^vorn-ingest: stats: //' "$DEMO_DIR/ingest-stats3.txt"
ingest_changed=$(cd "$DEMO_DIR/rebuild/units" && for f in *.o; do
  cmp -s "$f" "$ingest_objs/units/$f" || echo "$f"; done)
echo "objects that changed: $ingest_changed ($(cat "$DEMO_DIR/rebuild/units/$ingest_changed" | wc -c) bytes)"

echo
echo "--- vorn-materialize into a new directory, then cmp every file"
mkdir -p "$DEMO_DIR/restored"
"$BIN/vorn-materialize" --cas="$DEMO_DIR/store" --output-prefix="$DEMO_DIR/restored" \
  "$DEMO_TREE_ID"
ingest_same=0
while read -r ingest_rel; do
  cmp "$ingest_objs/$ingest_rel" "$DEMO_DIR/restored/$ingest_rel"
  ingest_same=$((ingest_same + 1))
done < <(cd "$ingest_objs" && find . -type f | sort)
echo "$ingest_same of $ingest_count files identical (cmp)"
[ "$ingest_same" -eq "$(find "$DEMO_DIR/restored" -type f | wc -l)" ]
