#!/usr/bin/env bash
# Zip downloads, in two parts.
# 1. The archive a folder download builds, against `zip -r -6 -q` on the same tree: 10k mixed files and 100k
#    small files, best of $RUNS (default 3), warm caches; seconds, ratio (reference time / ours: above 1 means
#    faster), archive sizes, peak RSS and the cores. Goal: at least 2.5x on 8 cores.
# 2. 32 zip downloads of one 256 MiB folder requested at once from the node's own UI (network namespaces; needs
#    root): how they were answered (200 whole or 503), the peak extra disk use of the archives and the node's
#    peak RSS. ZIP_COMPARE_ONLY=1 leaves it out.
# Never fails on the figures.
#
#   BENCH_BIN=path/to/tessary-backup-bench skips the build of part 1's driver; BUILD_DIR=path names an existing
#   build folder with the tests for part 2 (default: build-bench-zip, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
(
  . bench/backup_preamble.sh
  bench_prepare tessary-backup-bench zip unzip python3
  export RUNS="${RUNS:-3}"
  python3 - <<'PY'
import os, random, subprocess
from bench_common import best, make_mixed, make_small, run, size_mib, warm

work, bench, runs = os.environ["WORK"], os.environ["BENCH_BIN"], int(os.environ["RUNS"])
rng = random.Random(11)
print(f"{os.cpu_count()} cores")
for label, maker in (("10k mixed files", make_mixed), ("100k small files", make_small)):
    root = os.path.join(work, "tree")
    print(f"preparing {label}...", flush=True)
    maker(root, rng)
    warm(root)
    archive = os.path.join(work, "ours.zip")
    def ours():
        if os.path.exists(archive):
            os.remove(archive)
        t, _, out = run([bench, "zip", root, archive])
        inner, size, rss = out.split()
        return t, int(rss), int(size)
    ref = os.path.join(work, "ref.zip")
    def reference():
        if os.path.exists(ref):
            os.remove(ref)
        t, rss, _ = run(["zip", "-r", "-6", "-q", ref, "."], cwd=root)
        return t, rss, os.path.getsize(ref)
    o, r = best(ours, runs), best(reference, runs)
    tested = subprocess.run(["unzip", "-tqq", archive], capture_output=True).returncode == 0
    print(f"{label}: folder archive, {size_mib(root):.0f} MiB")
    print(f"  ours (zip download's archive):     {o[0]:8.2f} s  archive {o[2] / 2**20:8.1f} MiB  peak RSS {o[1] / 1024:6.1f} MiB"
          f"  unzip -t {'ok' if tested else 'FAILED'}")
    print(f"  zip -r -6 -q:                      {r[0]:8.2f} s  archive {r[2] / 2**20:8.1f} MiB  peak RSS {r[1] / 1024:6.1f} MiB")
    print(f"  ratio reference / ours:            {r[0] / o[0]:8.2f}", flush=True)
    subprocess.run(["rm", "-rf", root, archive, ref], check=True)
PY
)
[ "${ZIP_COMPARE_ONLY:-}" = 1 ] && exit 0
exec bench/run_e2e_bench.sh build-bench-zip 'ZipLoadBench.*'
