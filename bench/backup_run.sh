#!/usr/bin/env bash
# A backup job's full run and no-change rerun of many mixed files from node A to node B (network namespaces;
# needs root), side by side with rsync to an rsync daemon on B's side of the same link, as `rsync -a`, `rsync -az`
# (compresses, as the archive does) and `rsync -a --fsync` (flushes, as a receiver must); once over the
# namespaces' unshaped veth pairs and once with A's sending shaped to 1 Gbit/s (tc tbf), as a LAN is. Prints
# first-run and rerun times, the ratios (goals: first run at least 1.0x `rsync -az` unshaped and `rsync -a` at
# 1 Gbit/s; rerun at most `rsync -a`'s time), the peak RSS of both nodes and both rsync processes, and the load
# average. Never fails on the figures.
#
#   bench/backup_run.sh [files, default 10000]
#   BUILD_DIR=path names an existing build folder with the tests (default: build-bench-backup-run, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
export BACKUP_BENCH_FILES=${1:-10000}
BENCH_PACKAGES=rsync exec bench/run_e2e_bench.sh build-bench-backup-run 'BackupRunBench.*'
