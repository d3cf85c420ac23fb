#!/usr/bin/env bash
# Installs what is missing, builds the UI and everything else with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: C++ (unit, API, end-to-end) and the UI's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/check-format.sh
bash scripts/build-ui.sh
bash scripts/build.sh build-test -DTESSARY_SANITIZE=ON -DTESSARY_TESTS=ON -DTESSARY_GUI=ON
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TESSARY_LARGE_TESTS=1  # the archive tests of files over 4 GiB (sparse files; tens of seconds each)
# Each part runs even when one before it failed; their output is kept, and the failures are listed at the end.
logs=build-test/test-logs
rm -rf "$logs" && mkdir -p "$logs"
failed=()
ctest --test-dir build-test --output-on-failure -j "$(nproc)" 2>&1 | tee "$logs/ctest.log" || failed+=("C++ tests")
if [ -f web/package.json ]; then
  (cd web && npm test --silent) 2>&1 | tee "$logs/web.log" || failed+=("web tests")
fi
# The fuzz targets run briefly from their seeds: enough to catch a regression on the known shapes of input.
bash fuzz/run.sh 10 build-fuzz 2>&1 | tee "$logs/fuzz.log" || failed+=("fuzz runs")
if ((${#failed[@]})); then
  python3 scripts/test-summary.py --ctest "$logs/ctest.log" build-test/Testing/Temporary/LastTest.log \
    --web "$logs/web.log" --fuzz "$logs/fuzz.log" || true
  printf -v parts '%s, ' "${failed[@]}"
  echo "FAILED: ${parts%, } (the whole output is above and in $logs/)"
  exit 1
fi
