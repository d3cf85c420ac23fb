#!/usr/bin/env bash
# Message delivery between real nodes in network namespaces (needs root): the latency of a direct message sent
# through node A to node B (p50, p99) against the same delivery posted straight to B's receive from A's
# namespace, and a send to ten devices of which three are down against a send to one. Prints the figures and
# ratios; never fails on them.
#
#   bench/messaging.sh [direct messages, default 200]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-messaging, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export MESSAGING_BENCH_RUNS=${1:-200}
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build-bench-messaging
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF >/dev/null
  ninja -C "$BUILD_DIR" e2e_tests
fi
"$BUILD_DIR/tests/e2e_tests" --gtest_also_run_disabled_tests --gtest_filter='MessagingBench.*'
