#!/usr/bin/env bash
# The owner's GET /api/status latency on a node while another host (network namespaces; needs root) makes 200
# wrong device logins from 40 rotating addresses and 40 folder-password checks at once. Prints p50/p99 and how
# the guesses were answered; never fails on the figures.
#
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-password, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/run_e2e_bench.sh build-bench-password 'PasswordLoadBench.*'
