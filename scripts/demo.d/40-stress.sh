# vorn-stress: a short randomized stress run, one gen-data pass and the
# lock-file check, all on one store.
STRESS_STORE="$DEMO_DIR/stress-store"

echo "vorn-stress: 3-second stress run on $STRESS_STORE"
echo "  (one '## Configuration:' line per iteration; children are killed after their wait)"
"$BIN/vorn-stress" --cas="$STRESS_STORE" --timeout=3 --print-config --force-kill \
  --size-limit=100000
echo "stress run finished: every iteration validated and pruned the store"

echo "vorn-stress --gen-data: 4 tasks, 8 children a node, depth 4, 1024 bytes, 90% small"
"$BIN/vorn-stress" --gen-data --cas="$STRESS_STORE" --num-shards=4 --num-children=8 \
  --tree-depth=4 --data-length=1024 --precent-file=90
echo "gen-data finished: $(( 4 * (8 * 4 * 7 / 2 + 4) )) objects and 16 cache entries written"

echo "vorn-stress --check-lock-files: 1000 concurrent openings must never shrink v1.1/v9.data"
"$BIN/vorn-stress" --check-lock-files --cas="$STRESS_STORE"
echo "lock-file check passed ($(stat -c %s "$STRESS_STORE/v1.1/v9.data") bytes in the data file)"
