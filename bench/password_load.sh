#!/usr/bin/env bash
# The owner's GET /api/status latency on a node while another host (network namespaces; needs root) makes 200
# wrong device logins from 40 rotating addresses and 40 folder-password checks at once. Prints p50/p99 and how
# the guesses were answered; never fails on the figures.
#
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-password, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build-bench-password
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF >/dev/null
  ninja -C "$BUILD_DIR" e2e_tests
fi
"$BUILD_DIR/tests/e2e_tests" --gtest_also_run_disabled_tests --gtest_filter='PasswordLoadBench.*'
