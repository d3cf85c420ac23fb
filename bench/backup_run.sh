#!/usr/bin/env bash
# A backup job's full run and no-change rerun of many mixed files from node A to node B (network namespaces;
# needs root), side by side with `rsync -a` to an rsync daemon on B's side of the same link: first-run and rerun
# times, the ratios (goal: at least rsync's speed on the first run, at most its time on the rerun) and the peak
# RSS of both nodes and both rsync processes. Never fails on the figures.
#
#   bench/backup_run.sh [files, default 10000]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-backup-run, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export BACKUP_BENCH_FILES=${1:-10000}
BENCH_PACKAGES=rsync exec bench/run_e2e_bench.sh build-bench-backup-run 'BackupRunBench.*'
