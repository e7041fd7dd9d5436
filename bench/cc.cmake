# vorn-cc against the Debian compile cache package: bench/cc_bench.sh, run by
# scripts/run-bench.sh after the build, or alone with
# `cmake --build build-bench --target cc_bench`.
vorn_bench_script(cc_bench vorn-cc)
