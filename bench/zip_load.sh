#!/usr/bin/env bash
# 32 zip downloads of one 256 MiB folder requested at once from the node's own UI (network namespaces; needs
# root): how they were answered (200 whole or 503), the peak extra disk use of the archives and the node's peak
# RSS. Never fails on the figures.
#
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-zip, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/run_e2e_bench.sh build-bench-zip 'ZipLoadBench.*'
