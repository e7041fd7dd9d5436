# Ingest and materialize: compile a small corpus with gcc, turn it into Mach-O
# objects, store them as one tree, then write the tree out elsewhere and check
# every file byte for byte. Sourced by scripts/demo.sh (DEMO_DIR, BIN, SRC).
# Leaves DEMO_TREE_ID and "$DEMO_DIR/object-ids.txt" (one object ID a line)
# for the later steps.

ingest_objs=$DEMO_DIR/objects
mkdir -p "$DEMO_DIR/corpus-elf" "$ingest_objs/units" "$ingest_objs/fixtures"

echo "--- building the corpus: 12 C++ units sharing two headers, plus the C fixture sources"
python3 -B "$SRC/testing/machogen/make_corpus.py" "$DEMO_DIR/corpus-src" 12 >"$DEMO_DIR/units.txt"
while read -r ingest_unit; do
  ingest_name=${ingest_unit%.cpp}
  g++ -c -g -I "$DEMO_DIR/corpus-src" -o "$DEMO_DIR/corpus-elf/$ingest_name.o" \
    "$DEMO_DIR/corpus-src/$ingest_unit"
  python3 -B "$SRC/testing/machogen/elf2macho.py" "$DEMO_DIR/corpus-elf/$ingest_name.o" \
    "$ingest_objs/units/$ingest_name.o"
done <"$DEMO_DIR/units.txt"
for ingest_c in "$SRC"/testing/fixtures/src/*.c; do
  ingest_name=$(basename "$ingest_c" .c)
  gcc -c -g -O2 -o "$DEMO_DIR/corpus-elf/$ingest_name.o" "$ingest_c"
  python3 -B "$SRC/testing/machogen/elf2macho.py" "$DEMO_DIR/corpus-elf/$ingest_name.o" \
    "$ingest_objs/fixtures/$ingest_name.o"
done
ingest_count=$(find "$ingest_objs" -type f | wc -l)
ingest_raw=$(find "$ingest_objs" -type f -exec cat {} + | wc -c)
echo "$ingest_count Mach-O objects, $ingest_raw bytes"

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
