# Sourced by the benchmark drivers: the helpers that time runs and turn the
# measurements into the printed figures.

# elapsed_ns COMMAND...: nanoseconds one run of COMMAND takes (its output
# discarded, so that only the figure is printed).
elapsed_ns() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}

# ratio A B: A / B to four places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

# median_spread: reads numbers, one a line; prints "median min max".
median_spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}

# stored_of FILE: the record bytes a `vorn-ingest --stats` run, whose output
# is in FILE, says it stored.
stored_of() { sed -n 's/.*stored \([0-9]*\) record bytes.*/\1/p' "$1"; }
