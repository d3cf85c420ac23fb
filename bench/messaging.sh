#!/usr/bin/env bash
# Message delivery between real nodes in network namespaces (needs root): the latency of a direct message sent
# through node A to node B (p50, p99) against a plain HTTP POST of the same bytes between the same nodes and
# against the delivery posted straight to B's receive; a send to ten devices of which three are down against a
# send to one; and the idle messages screen's bytes per minute with 5,000 stored messages, whole reads against
# tagged ones. Prints the figures, ratios and the load average; never fails on them. Run it three times for a
# range.
#
#   bench/messaging.sh [direct messages, default 1000]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-messaging, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export MESSAGING_BENCH_RUNS=${1:-1000}
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build-bench-messaging
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF >/dev/null
  ninja -C "$BUILD_DIR" e2e_tests
fi
"$BUILD_DIR/tests/e2e_tests" --gtest_also_run_disabled_tests --gtest_filter='MessagingBench.*'
