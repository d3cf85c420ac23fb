#!/usr/bin/env bash
# Listing a folder of 100,000 files on loopback against `find -printf` of the same fields, then the node's
# memory after 20 listings (four at a time, so they land on different worker threads) and 5 zip downloads of
# that folder, with the allocator set up as the node does it and side by side with the alternatives: glibc
# with its default arena count, glibc with one arena, and jemalloc (when installed). Goals: listing at most
# 1.2x find, RSS under 150 MiB after the whole run. Prints the figures; never fails on them.
#
#   bench/listing_memory.sh [number of files, default 100000]
#   TESSARY_BIN=path/to/tessary (or BUILD_DIR=build folder) skips the build (default: Release in build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/node_common.sh
files=${1:-100000}
bench_node_binary

work=$(mktemp -d)
trap 'bench_stop_node; rm -rf "$work"' EXIT
home="$work/home"
share=$(bench_signed_in_home "$home")
echo "making ${files} small files..."
python3 - "$share/many" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for i in range(count):
    # Mostly ASCII names, some with accents and mixed case, as a real folder has them.
    name = f"Photo-{i:06d}.jpg" if i % 7 else f"\u00c9t\u00e9 \u00fcber {i:06d}.txt"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"x" * (i % 200))
PY
listing_url() { echo "http://127.0.0.1:$1/api/files?subpath=many&device_owner=true"; }
zip_url() { echo "http://127.0.0.1:$1/api/folders/many/download?device_owner=true"; }
best_of() {  # best_of <runs> <command…>: the shortest wall time in seconds
  local runs=$1 best= s
  shift
  for _ in $(seq "$runs"); do
    s=$(python3 -c 'import subprocess, sys, time
t = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); print(time.perf_counter() - t)' "$@")
    s=$(printf %.3f "$s")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(not $s < $best)"; then best=$s; fi
  done
  echo "$best"
}

port=$(bench_port)
bench_start_node "$home" "$port"
entries=$(curl -sf "$(listing_url "$port")" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
[ "$entries" = "$files" ] || echo "warning: the listing has $entries entries, not $files"
node_s=$(best_of 5 curl -sf -o /dev/null "$(listing_url "$port")")
find_s=$(best_of 5 find "$share/many" -mindepth 1 -maxdepth 1 -printf '%f\t%s\t%T@\t%y\n')
curl -sf -o /dev/null "$(zip_url "$port")"  # every file's pages in the cache before the timed zips
bench_stop_node

# One node per allocator set-up, the same requests for each.
jemalloc=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -1 || true)
run_memory() {  # run_memory <label> [VAR=value…]
  local label=$1
  shift
  bench_start_node "$home" "$port" "$@"
  seq 20 | xargs -P 4 -I{} curl -sf -o /dev/null "$(listing_url "$port")"
  local after_listings
  after_listings=$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$node_pid/status")
  local start zips_s
  start=$(date +%s.%N)
  for _ in 1 2 3 4 5; do curl -sf -o /dev/null "$(zip_url "$port")"; done
  zips_s=$(python3 -c "import time; print(round(time.time() - $start, 1))")
  printf '  %-34s %4s MiB after the listings, %4s MiB after the zips (%5s s), peak %4s MiB\n' "$label" \
    "$after_listings" "$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$node_pid/status")" "$zips_s" \
    "$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$node_pid/status")"
  bench_stop_node
}

echo
echo "listing of ${files} files (best of 5)"
echo "  node GET /api/files:     ${node_s} s"
echo "  find -printf:            ${find_s} s"
echo "  ratio node / find:       $(python3 -c "print(round($node_s / $find_s, 2))")"
echo "node RSS, 20 listings (4 at a time) then 5 zip downloads of the folder"
run_memory "glibc, the node's arena bound"
run_memory "glibc, default arenas ($((8 * $(nproc))))" MALLOC_ARENA_MAX=$((8 * $(nproc)))
run_memory "glibc, two arenas" MALLOC_ARENA_MAX=2
run_memory "glibc, one arena" MALLOC_ARENA_MAX=1
if [ -n "$jemalloc" ]; then run_memory "jemalloc (preloaded)" LD_PRELOAD="$jemalloc"; fi
