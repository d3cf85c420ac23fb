"""What the backup and zip benchmarks share: the test trees, and running a command for its time and peak RSS."""
import os, subprocess, sys, tempfile, time

WORDS = "node share folder file device token zip archive stream chunk peer owner upload backup delta".split()


def text(rng, n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(10)) + f" {rng.randrange(10**6)}\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()


def make_mixed(root, rng, count=10_000):
    """Text, binary, already-compressed and a few large logs."""
    for i in range(count):
        d = os.path.join(root, f"d{i % 50:02d}", f"s{i % 7}")
        os.makedirs(d, exist_ok=True)
        r = rng.random()
        if r < 0.70:
            name, data = f"note{i}.txt", text(rng, rng.randrange(1_000, 20_000))
        elif r < 0.90:
            name, data = f"blob{i}.bin", rng.randbytes(rng.randrange(10_000, 200_000))
        elif r < 0.99:
            name, data = f"photo{i}.jpg", rng.randbytes(rng.randrange(50_000, 500_000))
        else:
            name, data = f"log{i}.log", text(rng, rng.randrange(2_000_000, 8_000_000))
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def make_small(root, rng, count=100_000):
    for i in range(count):
        d = os.path.join(root, f"d{i % 200:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "wb") as f:
            f.write(text(rng, rng.randrange(200, 4_000)))


def size_mib(root):
    total = 0
    for dp, _, files in os.walk(root):
        for f in files:
            total += os.path.getsize(os.path.join(dp, f))
    return total / 2**20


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
    rusage figure would count the forking Python) and standard output of one command (through a file: a pipe
    nobody reads while we sample could fill and stop it)."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err)
        peak = 0
        while p.poll() is None:
            peak = max(peak, hwm_kib(p.pid))
            time.sleep(0.01)
        elapsed = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        if p.returncode != 0:
            sys.exit(f"command failed ({p.returncode}): {cmd}\n{err.read().decode(errors='replace')}")
        return elapsed, peak, out.read().decode()


def warm(path):
    """Reads every file once so that each side of a comparison finds them cached."""
    subprocess.run("find . -type f -print0 | xargs -0 cat > /dev/null", shell=True, cwd=path, check=True)


def best(fn, runs):
    return min((fn() for _ in range(runs)), key=lambda r: r[0])
