# Inspect: the block listing of one stored object, then the statistics table
# of the whole corpus tree. Sourced by scripts/demo.sh after the ingest step
# (DEMO_DIR, BIN, DEMO_TREE_ID and "$DEMO_DIR/object-ids.txt").

inspect_object=$(head -n 1 "$DEMO_DIR/object-ids.txt")

echo "--- vorn-inspect: the blocks of one object (first 40 lines)"
# Written to a file first: cutting the pipe early would end the tool.
"$BIN/vorn-inspect" --cas="$DEMO_DIR/store" "$inspect_object" >"$DEMO_DIR/listing.txt"
head -n 40 "$DEMO_DIR/listing.txt"
echo "... $(grep -c 'vorncas://' "$DEMO_DIR/listing.txt") lines with a CAS ID in all"

echo
echo "--- vorn-inspect --dwarf-dump: its first DWARF strings and line table header"
"$BIN/vorn-inspect" --cas="$DEMO_DIR/store" --dwarf-dump --dwarf-sections-only \
  "$inspect_object" >"$DEMO_DIR/dwarf.txt"
grep -m 5 -A 1 'mc:debug_string' "$DEMO_DIR/dwarf.txt" | grep -v '^--$'
grep -m 1 -A 6 'debug_line\[' "$DEMO_DIR/dwarf.txt"

echo
echo "--- vorn-inspect --object-stats=- over the corpus tree"
"$BIN/vorn-inspect" --cas="$DEMO_DIR/store" --object-stats=- --analysis-only "$DEMO_TREE_ID"
