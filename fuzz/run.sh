#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each one for a fixed time, starting from its seeds
# in fuzz/corpus/<target>/ (new inputs go to a scratch folder, so the tree is not changed).
#   fuzz/run.sh [seconds per target, default 20] [build folder, default build-fuzz]
# Exits non-zero when a target finds a crash, a leak or a failed check; the input is kept in
# <build folder>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build-fuzz}

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$build/artifacts"

passed=0
failed=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  if [ ! -x "$build/$name" ]; then
    echo "fuzz: no target $name for $corpus" >&2
    failed=$((failed + 1))
    continue
  fi
  scratch=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  if "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$name-" "$scratch" "$corpus"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of $((passed + failed)) targets failed" >&2
  exit 1
fi
echo "fuzz: $passed targets ran clean"
