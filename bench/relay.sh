#!/usr/bin/env bash
# Remote relays between two real nodes in network namespaces (needs root): a large file downloaded from node B
# through node A's relay and uploaded to B through it, each against the same transfer made directly from A's
# namespace to B. Prints MB/s, the relay/direct ratios and node A's peak RSS; never fails on the figures.
#
#   bench/relay.sh [size in MiB, default 1024]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-relay, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export RELAY_BENCH_MIB=${1:-1024}
exec bench/run_e2e_bench.sh build-bench-relay 'RemoteRelayBench.*'
