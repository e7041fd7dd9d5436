# vorn-ingest / vorn-materialize benchmarks: bench/ingest_bench.sh, run by
# scripts/run-bench.sh after the build. The target builds the tools it times
# and runs the script on its own: `cmake --build build-bench --target ingest_bench`.
vorn_bench_script(ingest_bench vorn-ingest vorn-materialize)
