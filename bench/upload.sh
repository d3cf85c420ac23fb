#!/usr/bin/env bash
# Upload of a 1 GiB file to a real node on loopback (POST /api/upload, owner path) against a raw TCP copy of
# the same bytes into a file on the same disk (a Python receiver writing what arrives). The raw copy is a
# reference, not a ceiling: on this kernel the node (larger reads, its own write path) can beat it, so a ratio
# above 1 is no error. Prints throughputs, their ratio and the node's peak memory (VmHWM). Goals: upload at
# least 80% of the raw copy, peak RSS under 100 MiB. Never fails on the figures. BUILD_DIR names an existing
# build folder to use instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
if [ -n "${BUILD_DIR:-}" ]; then
  node_bin="$BUILD_DIR/tessary"
else
  bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  node_bin=build-bench/tessary
fi

work=$(mktemp -d)
node_pid=
trap '[ -n "$node_pid" ] && kill $node_pid 2>/dev/null; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "making a ${SIZE_MIB} MiB file of random bytes"
head -c "$((SIZE_MIB << 20))" /dev/urandom > "$work/big.bin"

# A signed-in account is all the owner path needs; no account server is called.
mkdir -p "$work/home/.config/Tessary"
printf '{"access_token":"bench","token_type":"bearer","email":"bench@example.com"}' \
  > "$work/home/.config/Tessary/account_session.json"
node_port=$(port)
HOME="$work/home" TESSARY_BIND=127.0.0.1 TESSARY_PORT=$node_port AUTH_SERVER_URL=http://127.0.0.1:9 \
  "$node_bin" 2>"$work/node.log" &
node_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$node_port/api/status" -o /dev/null && break; sleep 0.05; done
target="$work/home/TSY_bench@example.com/Default/big.bin"

seconds() { python3 -c 'import time; print(time.monotonic())'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The upload client sends the multipart body with the file part handed to the kernel (sendfile), like the raw
# copy's sender, so both runs measure the receiving side rather than the client.
cat > "$work/upload.py" <<'PY'
import os, socket, sys, time
src, port = sys.argv[1], int(sys.argv[2])
boundary = "bench-boundary-3f9a"
head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n").encode()
tail = f"\r\n--{boundary}--\r\n".encode()
size = os.path.getsize(src)
request = (f"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
           f"Content-Length: {len(head) + size + len(tail)}\r\nConnection: close\r\n\r\n").encode()
start = time.monotonic()
with socket.create_connection(("127.0.0.1", port)) as s, open(src, "rb") as f:
    s.sendall(request + head)
    s.sendfile(f)
    s.sendall(tail)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
elapsed = time.monotonic() - start
if b" 200 " not in reply.split(b"\r\n", 1)[0] or b'"status":"uploaded"' not in reply:
    sys.exit("upload failed: " + reply.decode(errors="replace"))
print(elapsed)
PY

upload_once() {
  python3 "$work/upload.py" "$work/big.bin" "$node_port"
}

# The raw copy: the sender hands the file to the kernel (sendfile), the receiver writes what arrives to a
# file with 1 MiB reads; timed from the first byte sent to the file closed.
cat > "$work/raw.py" <<'PY'
import os, socket, sys, time
src, dst = sys.argv[1], sys.argv[2]
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
addr = srv.getsockname()
pid = os.fork()
if pid == 0:
    conn, _ = srv.accept()
    buf = bytearray(1 << 20); view = memoryview(buf)
    with open(dst, "wb", buffering=0) as out:
        while True:
            n = conn.recv_into(buf)
            if not n: break
            out.write(view[:n])
    os._exit(0)
srv.close()
start = time.monotonic()
with socket.create_connection(addr) as cli, open(src, "rb") as f:
    cli.sendfile(f)
os.waitpid(pid, 0)
print(time.monotonic() - start)
PY

raw_once() {
  python3 "$work/raw.py" "$work/big.bin" "$work/raw.out"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$target"; upload_once >/dev/null  # warm-up: page cache, first allocation of the node's buffers
cmp -s "$work/big.bin" "$target" || { echo "the uploaded file differs from the original" >&2; exit 1; }
up_times=() raw_times=()
# Each run starts with the earlier runs' files removed and their writes flushed, so none pays for another's
# file (replacing it, or its disk writeback).
for _ in $(seq "$RUNS"); do
  rm -f "$target" "$work/raw.out"; sync; up_times+=("$(upload_once)")
  rm -f "$target" "$work/raw.out"; sync; raw_times+=("$(raw_once)")
done
rm -f "$work/raw.out" "$target"
up=$(median "${up_times[@]}")
raw=$(median "${raw_times[@]}")
hwm_kib=$(awk '/VmHWM/ {print $2}' /proc/$node_pid/status)

rate() { python3 -c "print(round($SIZE_MIB / $1, 1))"; }
echo "upload to the node:  $(rate "$up") MiB/s (median of $RUNS: ${up_times[*]} s)"
echo "raw TCP copy:        $(rate "$raw") MiB/s (median of $RUNS: ${raw_times[*]} s; a reference, not a ceiling)"
best() { printf '%s\n' "$@" | sort -g | head -n1; }
echo "ratio upload/raw:    $(python3 -c "print(round($raw / $up, 3))") (goal >= 0.8; best against best: $(python3 -c "print(round($(best "${raw_times[@]}") / $(best "${up_times[@]}"), 3))"))"
echo "node peak RSS:       $((hwm_kib / 1024)) MiB VmHWM (goal < 100 MiB)"
echo "load average (1, 5, 15 min): ${load_before} before, $(cut -d' ' -f1-3 /proc/loadavg) after"
