#!/usr/bin/env bash
# vorn-cc on a second machine of a build farm: its all-hits build from a
# shared Redis store (an empty local store, every result brought down from the
# remote) against a warm local build (every result a local hit), side by side
# on the same sources: this project's core libraries (C++20, -O2 -g), built by
# make -j from a generated makefile. Starts its own redis-server on a free
# port in a scratch directory and ends it by its PID.
#
#   RATIO cc_remote_hits_over_local_hits   remote all-hits build / warm local build
#
# Every round runs both sides, the order alternating; the figure is the median
# of the per-round ratios, printed with the smallest and largest.
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=$(cd "${BUILD_DIR:-$SRC_DIR/build-bench}" && pwd)
VORN_CC=$BUILD_DIR/bin/vorn-cc
ROUNDS=${CC_BENCH_ROUNDS:-5}
JOBS=${CC_BENCH_JOBS:-6}
[ -x "$VORN_CC" ] || { echo "redis_cc_bench: $VORN_CC not built" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "redis_cc_bench: redis-server is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-redis-cc-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --dir "$work" --save "" --appendonly no \
  --daemonize no --logfile "$work/redis.log" &
server_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break
  sleep 0.05
done
remote="redis://127.0.0.1:$port"

. "$SRC_DIR/bench/support/core-build.sh"
prepare_core_build
echo "sources: ${#sources[@]} files, make -j$JOBS"

. "$SRC_DIR/bench/support/figures.sh"
hits() { "$VORN_CC" --cas="$1" -s | sed -n 's/^hits (direct) *//p'; }

# The first machine fills the remote store (and its own).
timed_build "$VORN_CC --cas=$work/machine1 --remote=$remote g++" >/dev/null
first_objects=$(cd "$build" && sha1sum ./*.o)

declare -a r
for ((round = 0; round < ROUNDS; round++)); do
  rm -rf "$work/machine2"
  if ((round % 2 == 0)); then order="remote local"; else order="local remote"; fi
  for side in $order; do
    case $side in
      remote)
        tr=$(timed_build "$VORN_CC --cas=$work/machine2 --remote=$remote g++")
        [ "$(cd "$build" && sha1sum ./*.o)" = "$first_objects" ] ||
          { echo "redis_cc_bench: objects from the remote store differ" >&2; exit 1; } ;;
      local) tl=$(timed_build "$VORN_CC --cas=$work/machine1 --remote=$remote g++") ;;
    esac
  done
  [ "$(hits "$work/machine2")" = "${#sources[@]}" ] ||
    { echo "redis_cc_bench: the second machine had $(hits "$work/machine2") hits of ${#sources[@]}" >&2; exit 1; }
  echo "round $round: second machine (remote hits) ${tr} ms; warm local ${tl} ms"
  r+=("$(ratio "$tr" "$tl")")
done

printf '%s\n' "${r[@]}" | sort -g | awk '
  { v[NR] = $1 }
  END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "RATIO cc_remote_hits_over_local_hits %.4f (min %.4f, max %.4f, %d rounds)\n", m, v[1], v[NR], NR
  }'
