#!/usr/bin/env bash
# Builds the benchmarks optimised (the release preset) and runs them all, then prints the summary
# tables: every operation in ns/op beside its floor (the cost of only writing the words it
# returns), the multicast complexity fit, and the planning throughput on 1 and 2 threads.
#
#   scripts/bench.sh                                  # every benchmark, 5 repetitions, medians
#   scripts/bench.sh --benchmark_filter=Multicast     # any Google Benchmark flag passes through
#
# Measure on an otherwise idle machine (see `uptime`): the results are only as quiet as it is.
# The JSON of the run is kept in build/release/bench.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

# The release preset configures everything; only the library and the benchmarks are built.
cmake --preset release >/dev/null
cmake --build --preset release --target loomwire_bench >/dev/null

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
build/release/bench/loomwire_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out=build/release/bench.json \
  --benchmark_out_format=json "$@"
