#!/usr/bin/env bash
# The sending side of a backup against reference tools on the same trees: the delta archive of every file (scan,
# zip with the per-file SHA-256) against `zip -r -6` followed by `sha256sum` of every file, and the scan of an
# unchanged tree against the state of the last delivery against `rsync -a -n` against an up-to-date copy. Two
# trees: 10k mixed files (text, binary, already-compressed) and 100k small text files. Best of $RUNS (default 3),
# warm caches; prints seconds, ratios (reference time / ours: above 1 means faster), peak RSS and the cores.
# Goals: the delta at least 3x the reference on 8 cores, the scan at most rsync's time. Never fails on the
# figures.
#
#   bench/backup_delta.sh            BENCH_BIN=path/to/tessary-backup-bench skips the build
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/backup_preamble.sh
bench_prepare tessary-backup-bench zip rsync python3
export RUNS="${RUNS:-3}"

python3 - <<'PY'
import os, random, subprocess
from bench_common import best, make_mixed, make_small, run, size_mib, warm

work, bench, runs = os.environ["WORK"], os.environ["BENCH_BIN"], int(os.environ["RUNS"])
rng = random.Random(11)
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)
print(f"{os.cpu_count()} cores")

def delta_vs_zip(label, root):
    warm(root)
    def ours():
        t, _, out = run([bench, "delta", root], env=env)
        files, _, inner, archive, rss = out.split()
        return t, int(rss), int(files), int(archive)
    def reference():
        ref = os.path.join(work, "ref.zip")
        if os.path.exists(ref):
            os.remove(ref)
        t1, rss1, _ = run(["zip", "-q", "-r", "-6", ref, "."], cwd=root)
        t2, rss2, _ = run(["bash", "-c", "find . -type f -print0 | xargs -0 sha256sum > /dev/null"], cwd=root)
        return t1 + t2, max(rss1, rss2), os.path.getsize(ref), t1
    o = best(ours, runs)
    r = best(reference, runs)
    print(f"{label}: delta archive of {o[2]} files, {size_mib(root):.0f} MiB")
    print(f"  ours (scan + zip + SHA-256):       {o[0]:8.2f} s  archive {o[3] / 2**20:8.1f} MiB  peak RSS {o[1] / 1024:6.1f} MiB")
    print(f"  zip -r -6 + sha256sum:             {r[0]:8.2f} s  archive {r[2] / 2**20:8.1f} MiB  peak RSS {r[1] / 1024:6.1f} MiB"
          f"  (zip alone {r[3]:.2f} s)")
    print(f"  ratio reference / ours:            {r[0] / o[0]:8.2f}")

def scan_vs_rsync(label, root):
    copy = os.path.join(work, "copy")
    subprocess.run(["rm", "-rf", copy], check=True)
    subprocess.run(["rsync", "-a", root + "/", copy + "/"], check=True)
    warm(root)
    def ours():
        t, _, out = run([bench, "rescan", root], env=env)
        files, changed, inner, rss = out.split()
        return float(inner), int(rss), int(files), int(changed), t
    def reference():
        t, rss, out = run(["rsync", "-a", "-n", "--out-format=%n", root + "/", copy + "/"])
        return t, rss, len([l for l in out.splitlines() if l and not l.endswith("/")])
    o = best(ours, runs)
    r = best(reference, runs)
    print(f"{label}: scan of the unchanged tree against the last delivery")
    print(f"  ours (scan + state + changed):     {o[0]:8.3f} s  ({o[3]} changed of {o[2]}; process {o[4]:.3f} s)  peak RSS {o[1] / 1024:6.1f} MiB")
    print(f"  rsync -a -n:                       {r[0]:8.3f} s  ({r[2]} to send)  peak RSS {r[1] / 1024:6.1f} MiB")
    print(f"  ratio reference / ours:            {r[0] / o[0]:8.2f}")
    subprocess.run(["rm", "-rf", copy], check=True)

for label, maker in (("10k mixed files", make_mixed), ("100k small files", make_small)):
    root = os.path.join(work, "tree")
    print(f"preparing {label}...", flush=True)
    maker(root, rng)
    delta_vs_zip(label, root)
    scan_vs_rsync(label, root)
    subprocess.run(["rm", "-rf", root], check=True)
    print(flush=True)
PY
