#!/usr/bin/env bash
# vorn-cc against ccache (the Debian package, at its default settings), side by
# side on the same sources: this project's support and DWARF libraries (C++20,
# -O2 -g; CC_BENCH_LIBS adds more), built by make -j from a generated makefile
# in one build directory, each cache in a fresh directory of its own.
#
#   RATIO cc_cold_over_plain         vorn-cc cold build (all misses) / plain build
#   RATIO ccache_cold_over_plain     the same for ccache (the reference)
#   RATIO cc_warm_over_ccache_warm   vorn-cc warm build (all direct hits) / ccache's
#   RATIO cc_size_over_ccache        cache size after the cold build / ccache's
#   RATIO cc_growth_over_ccache      growth of the cache over five rebuilds / ccache's growth:
#                                    four with one function added to one file, the third with
#                                    one line added to a header most sources include
#
# Cache size: for vorn-cc the bytes the store has handed out in its files (what
# "vorn-cc -s" reports; the files themselves grow by doubling, so their
# allocated size moves in steps), for ccache the bytes of its files. Both
# sides' allocated disk usage (du) is printed beside them.
#
# Every round runs the sides in turn, the order alternating between rounds;
# each figure is the median of the per-round ratios, printed with the
# smallest and largest.
#
# CC_BENCH_BASELINE=PATH adds another vorn-cc (say, main's, to compare a
# change with) as one more side with a store of its own, and prints
#   RATIO cc_warm_over_baseline_warm   this vorn-cc's warm build / the other's
#   RATIO cc_cold_over_baseline_cold   the same for the cold builds
set -euo pipefail
SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
VORN_CC=$BUILD_DIR/bin/vorn-cc
ROUNDS=${CC_BENCH_ROUNDS:-5}
JOBS=${CC_BENCH_JOBS:-6}

[ -x "$VORN_CC" ] || { echo "cc_bench: $VORN_CC not built" >&2; exit 1; }
if ! command -v ccache >/dev/null; then
  "$SRC_DIR/scripts/install-deps.sh" >&2 || true
fi
command -v ccache >/dev/null || { echo "cc_bench: ccache is not installed" >&2; exit 1; }
CCACHE=$(command -v ccache)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The sources, copied so that rebuilds can edit them.
LIBS=${CC_BENCH_LIBS:-support dwarf}
. "$SRC_DIR/bench/support/core-build.sh"
prepare_core_build
cp -r "$work/src" "$work/pristine"
echo "sources: ${#sources[@]} files, make -j$JOBS"

disk_usage() { du -s --block-size=1 "$1" | cut -f1; }
vorn_size() { "$VORN_CC" --cas="$work/vorn-store" -s | sed -n 's/^store size (bytes) *//p'; }
ccache_size() { du -s --apparent-size --block-size=1 "$CCACHE_DIR" | cut -f1; }
. "$SRC_DIR/bench/support/figures.sh"
# A function added to the n-th source: a small change, as in day-to-day work.
edit_source() {
  local f="$work/src/${sources[$1 % ${#sources[@]}]}"
  printf '\nnamespace { [[maybe_unused]] int vornBenchEdit%d(int x) { return x * %d + 1; } }\n' \
    "$1" "$(($1 + 3))" >>"$f"
}
# One line added at the top of a header most of the sources include: every
# line below it moves, and so the line numbers of what it declares.
WIDE_HEADER=support/include/vorn/support/Error.h
edit_header() {
  sed -i "0,/^#pragma once/s//#pragma once\ninline constexpr int vornBenchHeaderEdit$1 = $1;/" \
    "$work/src/$WIDE_HEADER"
}
restore_sources() { rm -rf "$work/src" && cp -r "$work/pristine" "$work/src"; }

vorn_side="$VORN_CC --cas=$work/vorn-store g++"
ccache_side="$CCACHE g++"
BASELINE=${CC_BENCH_BASELINE:-}
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "cc_bench: $BASELINE is not a program" >&2; exit 1; }
base_side="$BASELINE --cas=$work/base-store g++"
export CCACHE_DIR="$work/ccache-dir"

declare -a r_cold r_ccold r_warm r_size r_growth r_bwarm r_bcold
for ((round = 0; round < ROUNDS; round++)); do
  restore_sources
  rm -rf "$work/vorn-store" "$work/base-store" "$CCACHE_DIR"
  if ((round % 2 == 0)); then order="plain vorn ccache"; else order="ccache vorn plain"; fi
  if [ -n "$BASELINE" ]; then
    if ((round % 2 == 0)); then order="$order base"; else order="base $order"; fi
  fi
  for side in $order; do
    case $side in
      plain) plain=$(timed_build g++) ;;
      vorn)
        vcold=$(timed_build "$vorn_side")
        vwarm=$(timed_build "$vorn_side") ;;
      ccache)
        ccold=$(timed_build "$ccache_side")
        cwarm=$(timed_build "$ccache_side") ;;
      base)
        bcold=$(timed_build "$base_side")
        bwarm=$(timed_build "$base_side") ;;
    esac
  done
  hits=$("$VORN_CC" --cas="$work/vorn-store" -s | sed -n 's/^hits (direct) *//p')
  [ "$hits" = "${#sources[@]}" ] ||
    { echo "cc_bench: warm build had $hits direct hits of ${#sources[@]}" >&2; exit 1; }
  vsize=$(vorn_size)
  csize=$(ccache_size)
  vdu=$(disk_usage "$work/vorn-store")
  cdu=$(disk_usage "$CCACHE_DIR")
  # Five rebuilds, one edit each, both caches after each edit.
  for ((n = 0; n < 5; n++)); do
    if ((n == 2)); then edit_header "$round"; else edit_source $((round * 5 + n)); fi
    for side in $order; do
      case $side in
        vorn) timed_build "$vorn_side" >/dev/null ;;
        ccache) timed_build "$ccache_side" >/dev/null ;;
      esac
    done
  done
  vgrowth=$(($(vorn_size) - vsize))
  cgrowth=$(($(ccache_size) - csize))
  echo "round $round: plain ${plain} ms; vorn-cc cold ${vcold} warm ${vwarm} ms;" \
    "ccache cold ${ccold} warm ${cwarm} ms; size vorn-cc ${vsize} (du ${vdu}) ccache ${csize}" \
    "(du ${cdu}) B; growth vorn-cc ${vgrowth} (du $(($(disk_usage "$work/vorn-store") - vdu)))" \
    "ccache ${cgrowth} (du $(($(disk_usage "$CCACHE_DIR") - cdu))) B;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  r_cold+=("$(ratio "$vcold" "$plain")")
  r_ccold+=("$(ratio "$ccold" "$plain")")
  r_warm+=("$(ratio "$vwarm" "$cwarm")")
  r_size+=("$(ratio "$vsize" "$csize")")
  r_growth+=("$(ratio "$vgrowth" "$cgrowth")")
  if [ -n "$BASELINE" ]; then
    echo "round $round: baseline cold ${bcold} warm ${bwarm} ms"
    r_bwarm+=("$(ratio "$vwarm" "$bwarm")")
    r_bcold+=("$(ratio "$vcold" "$bcold")")
  fi
done

# RATIO <name> <median> (min .. max over the rounds)
report() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v name="$name" '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "RATIO %s %.4f (min %.4f, max %.4f, %d rounds)\n", name, m, v[1], v[NR], NR
    }'
}
report cc_cold_over_plain "${r_cold[@]}"
report ccache_cold_over_plain "${r_ccold[@]}"
report cc_warm_over_ccache_warm "${r_warm[@]}"
report cc_size_over_ccache "${r_size[@]}"
report cc_growth_over_ccache "${r_growth[@]}"
if [ -n "$BASELINE" ]; then
  report cc_warm_over_baseline_warm "${r_bwarm[@]}"
  report cc_cold_over_baseline_cold "${r_bcold[@]}"
fi
