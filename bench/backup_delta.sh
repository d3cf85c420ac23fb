#!/usr/bin/env bash
# The sending side of a backup against reference tools on the same trees: the delta archive of every file (scan,
# zip with the per-file SHA-256) against `zip -r -6` followed by `sha256sum` of every file, and the scan of an
# unchanged tree against the state of the last delivery against `rsync -a -n` against an up-to-date copy. Two
# trees: 10k mixed files (text, binary, already-compressed) and 100k small text files. Best of $RUNS (default 3),
# warm caches; prints seconds, ratios (reference time / ours: above 1 means faster) and peak RSS. Never fails on
# the figures.
#
#   bench/backup_delta.sh            BENCH_BIN=path/to/tessary-backup-bench skips the build
set -euo pipefail
cd "$(dirname "$0")/.."
for p in zip rsync python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
if [ -z "${BENCH_BIN:-}" ]; then
  launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build build-bench --target tessary-backup-bench -j "${BUILD_JOBS:-4}" >/dev/null
  BENCH_BIN=$PWD/build-bench/tessary-backup-bench
fi
export BENCH_BIN RUNS="${RUNS:-3}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WORK="$work"

python3 - <<'PY'
import os, random, resource, subprocess, sys, time

work, bench, runs = os.environ["WORK"], os.environ["BENCH_BIN"], int(os.environ["RUNS"])
rng = random.Random(11)
words = "node share folder file device token zip archive stream chunk peer owner upload backup delta".split()

def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(10)) + f" {rng.randrange(10**6)}\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()

def make_mixed(root, count=10_000):
    for i in range(count):
        d = os.path.join(root, f"d{i % 50:02d}", f"s{i % 7}")
        os.makedirs(d, exist_ok=True)
        r = rng.random()
        if r < 0.70:
            name, data = f"note{i}.txt", text(rng.randrange(1_000, 20_000))
        elif r < 0.90:
            name, data = f"blob{i}.bin", rng.randbytes(rng.randrange(10_000, 200_000))
        elif r < 0.99:
            name, data = f"photo{i}.jpg", rng.randbytes(rng.randrange(50_000, 500_000))
        else:
            name, data = f"log{i}.log", text(rng.randrange(2_000_000, 8_000_000))
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)

def make_small(root, count=100_000):
    for i in range(count):
        d = os.path.join(root, f"d{i % 200:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "wb") as f:
            f.write(text(rng.randrange(200, 4_000)))

def hwm_kib(pid):
    """VmHWM of a process and of every process below it (KiB); 0 for those already gone."""
    total = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    total = int(line.split()[1])
        kids = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        return total
    return max([total] + [hwm_kib(k) for k in kids])

def run(cmd, cwd=None, env=None):
    """Wall seconds, peak RSS (KiB; VmHWM of the process and its children, sampled every 10 ms, since the
    rusage figure would count the forking Python) and output of one command."""
    start = time.perf_counter()
    out_file = os.path.join(work, "out.txt")
    with open(out_file, "wb") as out:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.DEVNULL)
        peak = 0
        while p.poll() is None:
            peak = max(peak, hwm_kib(p.pid))
            time.sleep(0.01)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"command failed ({p.returncode}): {cmd}")
    with open(out_file) as f:
        return elapsed, peak, f.read()

def best(fn):
    results = [fn() for _ in range(runs)]
    return min(results, key=lambda r: r[0])

def size_mib(root):
    total = 0
    for dp, _, files in os.walk(root):
        for f in files:
            total += os.path.getsize(os.path.join(dp, f))
    return total / 2**20

home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)

def warm(root):
    subprocess.run(f"tar cf - . | cat > /dev/null", shell=True, cwd=root, check=True)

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
    o = best(ours)
    r = best(reference)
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
    o = best(ours)
    r = best(reference)
    print(f"{label}: scan of the unchanged tree against the last delivery")
    print(f"  ours (scan + state + changed):     {o[0]:8.3f} s  ({o[3]} changed of {o[2]}; process {o[4]:.3f} s)  peak RSS {o[1] / 1024:6.1f} MiB")
    print(f"  rsync -a -n:                       {r[0]:8.3f} s  ({r[2]} to send)  peak RSS {r[1] / 1024:6.1f} MiB")
    print(f"  ratio reference / ours:            {r[0] / o[0]:8.2f}")
    subprocess.run(["rm", "-rf", copy], check=True)

for label, maker in (("10k mixed files", make_mixed), ("100k small files", make_small)):
    root = os.path.join(work, "tree")
    print(f"preparing {label}...", flush=True)
    maker(root)
    delta_vs_zip(label, root)
    scan_vs_rsync(label, root)
    subprocess.run(["rm", "-rf", root], check=True)
    print(flush=True)
PY
