#!/usr/bin/env bash
# Runs disabled end-to-end benchmarks of the test build: bench/run_e2e_bench.sh <build folder> <gtest filter>.
# BUILD_DIR=path names an existing build folder with the tests instead (otherwise a Release build is made).
# BENCH_PACKAGES="a b" names Debian packages the benchmark needs; missing ones are installed with apt.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in ${BENCH_PACKAGES:-}; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=$1
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF >/dev/null
  ninja -C "$BUILD_DIR" e2e_tests
fi
"$BUILD_DIR/tests/e2e_tests" --gtest_also_run_disabled_tests --gtest_filter="$2"
