#!/usr/bin/env bash
# Remote relays between two real nodes in network namespaces (needs root): a large file downloaded from node B
# through node A's relay and uploaded to B through it (single-file and folder route), each against the same
# transfer made directly from A's namespace to B, in turns so both see the same load. Both clients read and
# write in 512 KiB pieces, so neither side is bound by its client. Prints MB/s, the relay/direct ratios and node
# A's peak RSS; never fails on the figures. A relayed transfer keeps one more process busy than a direct one: on
# a machine whose cores are all taken, its ratio falls for that reason alone.
#
#   bench/relay.sh [size in MiB, default 1024]
#   RELAY_BENCH_RUNS=n turns of each kind (default 3).
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-relay, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export RELAY_BENCH_MIB=${1:-1024}
exec bench/run_e2e_bench.sh build-bench-relay 'RemoteRelayBench.*'
