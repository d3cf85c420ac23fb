#!/usr/bin/env bash
# A backup job's first run and no-change rerun of millions of tiny files from node A to node B (network
# namespaces; needs root), side by side with `rsync -a`: the times, their ratios and the peak RSS of both nodes
# (goal: under 300 MiB each for 2 million files). Never fails on the figures.
#
#   bench/backup_many.sh [files, default 2000000]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-backup-run, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export BACKUP_BENCH_FILES=${1:-2000000} BACKUP_BENCH_TINY=1
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
BENCH_PACKAGES=rsync bench/run_e2e_bench.sh build-bench-backup-run 'BackupRunBench.*'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
