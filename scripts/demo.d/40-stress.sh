# vorn-stress on one store: a gen-data pass, the lock-file check on what it
# wrote, then a short randomized stress run with killed writers.
STRESS_STORE="$DEMO_DIR/stress-store"

echo "vorn-stress --gen-data: 4 tasks, 8 references a node, depth 4, 1024 bytes, 10% padded"
"$BIN/vorn-stress" --gen-data --cas="$STRESS_STORE" --num-shards=4 --num-children=8 \
  --tree-depth=4 --data-length=1024 --precent-file=90
echo "  wrote $((4 * (8 * 4 * 7 / 2 + 4))) objects and 16 action-cache entries;" \
  "data file: $(stat -c %s "$STRESS_STORE/v1.1/v10.data.0") bytes"

echo "vorn-stress --check-lock-files: 1000 concurrent openings must never shrink v1.1/v10.data.0"
"$BIN/vorn-stress" --check-lock-files --cas="$STRESS_STORE"
echo "  passed: data file still $(stat -c %s "$STRESS_STORE/v1.1/v10.data.0") bytes"

echo "vorn-stress: 3-second stress run (one '## Configuration:' line per iteration;"
echo "  every iteration forks writers, kills them after their wait, then validates and prunes)"
"$BIN/vorn-stress" --cas="$STRESS_STORE" --timeout=3 --print-config --force-kill
echo "  finished with status 0; generations now in the store:" \
  "$(cd "$STRESS_STORE" && ls -d v1.*/ | tr -d / | tr '\n' ' ')"
