# Sourced by the benchmark drivers: the helpers that turn measurements into
# the printed figures.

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
