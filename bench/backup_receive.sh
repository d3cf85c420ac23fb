#!/usr/bin/env bash
# The receiving side of a backup against reference tools on the same data: a delta of DELTA_MIB (half of it
# replacing files the backup holds, half new files) applied to a backup of BASE_MIB, kept as an archive (ours:
# merge of the delta archive, old entries copied raw; reference: `zip -u` from the delta's files) and as a folder
# (ours: extraction through part files with SHA-256; reference: `unzip -o`). Best of $RUNS (default 1), warm
# caches; prints seconds, ratios (reference time / ours: above 1 means faster) and peak RSS. Never fails on the
# figures.
#
#   bench/backup_receive.sh                               1 GiB backup, 128 MiB delta
#   BASE_MIB=10240 DELTA_MIB=1024 bench/backup_receive.sh  10 GiB backup, 1 GiB delta
#   BENCH_BIN=path/to/tessary-backup-receive-bench skips the build
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/backup_preamble.sh
bench_prepare tessary-backup-receive-bench zip unzip python3
export RUNS="${RUNS:-1}" BASE_MIB="${BASE_MIB:-1024}" DELTA_MIB="${DELTA_MIB:-128}"

python3 - <<'PY'
import os, random, shutil, subprocess, time
from bench_common import run

work, bench, runs = os.environ["WORK"], os.environ["BENCH_BIN"], int(os.environ["RUNS"])
base_mib, delta_mib = int(os.environ["BASE_MIB"]), int(os.environ["DELTA_MIB"])
rng = random.Random(5)
FILE = 1 << 20  # files of about 1 MiB: half text that compresses, half random bytes that do not
words = "node share folder file device token zip archive stream chunk peer owner upload backup delta".split()
line_pool = [(" ".join(rng.choice(words) for _ in range(10)) + f" {i}\n").encode() for i in range(4096)]

def content(i):
    size = rng.randrange(FILE // 2, FILE * 3 // 2)
    if i % 2:
        return rng.randbytes(size)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(line_pool)
    return bytes(out[:size])

def name(i):
    return f"d{i % 64:02d}/f{i}.{'bin' if i % 2 else 'txt'}"

def write_tree(root, indices):
    for i in indices:
        path = os.path.join(root, name(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(i))

def warm(path):
    subprocess.run(["bash", "-c", f"cat $(find '{path}' -type f) > /dev/null"], check=True)

base_files = max(1, base_mib)
delta_files = max(2, delta_mib)
base_tree, delta_tree = os.path.join(work, "base"), os.path.join(work, "delta")
print(f"preparing a {base_mib} MiB backup of {base_files} files and a {delta_mib} MiB delta...", flush=True)
write_tree(base_tree, range(base_files))
# Half the delta replaces files of the backup, half is new.
replaced = rng.sample(range(base_files), min(base_files, delta_files // 2))
write_tree(delta_tree, replaced + list(range(base_files, base_files + delta_files - len(replaced))))
base_zip, delta_zip = os.path.join(work, "base.zip"), os.path.join(work, "delta.zip")
subprocess.run(["zip", "-q", "-r", "-6", base_zip, "."], cwd=base_tree, check=True)
subprocess.run(["zip", "-q", "-r", "-6", delta_zip, "."], cwd=delta_tree, check=True)
# The delta's files are newer than the backup's, so `zip -u` takes them all.
later = time.time() + 10
for dp, _, files in os.walk(delta_tree):
    for f in files:
        os.utime(os.path.join(dp, f), (later, later))

home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)

def best(prepare, measure):
    results = []
    for _ in range(runs):
        prepare()
        results.append(measure())
    return min(results, key=lambda r: r[0])

target_zip = os.path.join(work, "target.zip")
def fresh_archive():
    shutil.copyfile(base_zip, target_zip)
    warm(target_zip); warm(delta_zip); warm(delta_tree)

def ours_archive():
    t, rss, out = run([bench, "archive", target_zip, delta_zip], env=env)
    return t, rss, int(out.split()[0])

def zip_u():
    t, rss, _ = run(["zip", "-q", "-u", "-6", "-r", target_zip, "."], cwd=delta_tree)
    return t, rss, delta_files

target_dir = os.path.join(work, "target")
def fresh_folder():
    shutil.rmtree(target_dir, ignore_errors=True)
    shutil.copytree(base_tree, target_dir)
    warm(delta_zip)

def ours_folder():
    t, rss, out = run([bench, "folder", target_dir, delta_zip], env=env)
    return t, rss, int(out.split()[0])

def unzip_o():
    t, rss, _ = run(["unzip", "-q", "-o", delta_zip, "-d", target_dir])
    return t, rss, delta_files

size = os.path.getsize(base_zip) / 2**20
print(f"archive form: {size:.0f} MiB archive, delta of {delta_files} files")
o, r = best(fresh_archive, ours_archive), best(fresh_archive, zip_u)
print(f"  ours (merge, raw copy of old entries): {o[0]:8.2f} s  peak RSS {o[1] / 1024:7.1f} MiB  ({o[2]} applied)")
print(f"  zip -u -6 from the delta's files:      {r[0]:8.2f} s  peak RSS {r[1] / 1024:7.1f} MiB")
print(f"  ratio reference / ours:                {r[0] / o[0]:8.2f}")
print(f"folder form: {base_files} files, delta of {delta_files} files")
o, r = best(fresh_folder, ours_folder), best(fresh_folder, unzip_o)
print(f"  ours (extract + SHA-256, part files):  {o[0]:8.2f} s  peak RSS {o[1] / 1024:7.1f} MiB  ({o[2]} applied)")
print(f"  unzip -o:                              {r[0]:8.2f} s  peak RSS {r[1] / 1024:7.1f} MiB")
print(f"  ratio reference / ours:                {r[0] / o[0]:8.2f}")
PY
