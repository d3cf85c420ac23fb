#!/usr/bin/env bash
# 32 zip downloads of one 256 MiB folder requested at once from the node's own UI (network namespaces; needs
# root): how they were answered (200 whole or 503), the peak extra disk use of the archives and the node's peak
# RSS. Never fails on the figures.
#
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-zip, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build-bench-zip
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF >/dev/null
  ninja -C "$BUILD_DIR" e2e_tests
fi
"$BUILD_DIR/tests/e2e_tests" --gtest_also_run_disabled_tests --gtest_filter='ZipLoadBench.*'
