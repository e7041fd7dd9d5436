# The Mach-O half: the C fixture objects converted to Mach-O by the test-only
# generator, stored in the same store and written back byte for byte. Sourced
# by scripts/demo.sh after the ingest step (DEMO_DIR, BIN, SRC).

macho_objs=$DEMO_DIR/macho
mkdir -p "$macho_objs" "$DEMO_DIR/macho-restored"
for macho_elf in "$DEMO_DIR"/objects/fixtures/*.o; do
  python3 -B "$SRC/testing/machogen/elf2macho.py" "$macho_elf" "$macho_objs/$(basename "$macho_elf")"
done
echo "--- vorn-ingest --tree of $(find "$macho_objs" -type f | wc -l) Mach-O objects"
"$BIN/vorn-ingest" --cas="$DEMO_DIR/store" --tree --stats "$macho_objs" >"$DEMO_DIR/macho.txt" \
  2>"$DEMO_DIR/macho-stats.txt"
sed 's/^vorn-ingest: stats: //' "$DEMO_DIR/macho-stats.txt"
"$BIN/vorn-materialize" --cas="$DEMO_DIR/store" --output-prefix="$DEMO_DIR/macho-restored" \
  "$(tail -n 1 "$DEMO_DIR/macho.txt")"
macho_same=0
for macho_file in "$macho_objs"/*.o; do
  cmp "$macho_file" "$DEMO_DIR/macho-restored/$(basename "$macho_file")"
  macho_same=$((macho_same + 1))
done
echo "$macho_same Mach-O files identical (cmp)"
