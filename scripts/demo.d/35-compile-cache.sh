# The compile cache and the store's shell tool: compile the corpus through
# vorn-cc twice (the second time every object comes from the action cache and
# is byte-identical to the compiler's), then look after that store with
# vorn-cas. Sourced by scripts/demo.sh (DEMO_DIR, BIN, SRC); uses the corpus
# sources and unit list that 10-ingest left.

cc_store=$DEMO_DIR/cc-store
mkdir -p "$DEMO_DIR/cc-first" "$DEMO_DIR/cc-second"

# Compiles every corpus unit through vorn-cc into $1.
cc_compile_units() {
  while read -r cc_unit; do
    "$BIN/vorn-cc" --cas="$cc_store" g++ -c -g -O2 -I "$DEMO_DIR/corpus-src" \
      -o "$1/${cc_unit%.cpp}.o" "$DEMO_DIR/corpus-src/$cc_unit"
  done <"$DEMO_DIR/units.txt"
}

echo "--- vorn-cc g++ -c ... for each corpus unit: first all misses, then all hits"
cc_compile_units "$DEMO_DIR/cc-first"
cc_compile_units "$DEMO_DIR/cc-second"
cc_same=0
for cc_obj in "$DEMO_DIR"/cc-first/*.o; do
  cmp "$cc_obj" "$DEMO_DIR/cc-second/$(basename "$cc_obj")"
  cc_same=$((cc_same + 1))
done
echo "$cc_same objects from the cache identical to the compiler's (cmp)"
"$BIN/vorn-cc" --cas="$cc_store" -s

echo
echo "--- vorn-cas on that store: stats, a deep validation, one object's type and references"
"$BIN/vorn-cas" --cas="$cc_store" stats
"$BIN/vorn-cas" --cas="$cc_store" validate --deep && echo "validate --deep: clean"
cc_id=$("$BIN/vorn-cas" --cas="$DEMO_DIR/store" hash "$DEMO_DIR/units.txt")
echo "hash of units.txt (nothing stored): $cc_id"
cc_first=$(head -n 1 "$DEMO_DIR/object-ids.txt")
echo "type of the first ingested object: $("$BIN/vorn-cas" --cas="$DEMO_DIR/store" type "$cc_first")"
echo "its references: $("$BIN/vorn-cas" --cas="$DEMO_DIR/store" refs "$cc_first" | wc -l)"
echo "a reading command on a store that is not there creates nothing:"
"$BIN/vorn-cas" --cas="$DEMO_DIR/no-such-store" stats || echo "(exit status $?)"
[ ! -e "$DEMO_DIR/no-such-store" ]
