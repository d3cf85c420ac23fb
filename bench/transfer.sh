#!/usr/bin/env bash
# Download throughput of the node on loopback: a 1 GiB file from the node, from nginx serving the same file,
# and as a raw TCP copy of the same bytes (sendfile, no HTTP: the physical limit here), by one client and by
# eight at once (a small Python reader each); then a folder tree as a zip archive from the node against
# `zip -r -6` on the same tree. nginx as it ships (one worker per core) is the reference; nginx with one worker is
# shown beside it, labelled. Three rounds, every server in turn, so that a change of load falls on all alike.
# Prints throughput, ratios, the node's peak memory and the machine's load average before and after the
# transfers (the ratios of one run are what count on a shared machine); never fails on the figures.
#
#   bench/transfer.sh [size in MiB, default 1024]
#   TESSARY_BIN=path/to/tessary skips the build (default: a RelWithDebInfo build in build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
for p in nginx-light zip pigz python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
if [ -z "${TESSARY_BIN:-}" ]; then
  bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF
  TESSARY_BIN=./build-bench/tessary
fi

work=$(mktemp -d)
node_pid= nginx_pid= nginx_one_pid= raw_pid=
trap 'kill $node_pid $nginx_pid $nginx_one_pid $raw_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node_port=$(port); nginx_port=$(port); nginx_one_port=$(port); raw_port=$(port)

# A signed-in account whose Default folder holds the test data (no account server is needed to serve it).
email=bench@example.com
home="$work/home"
share="$home/TSY_$email/Default"
mkdir -p "$home/.config/Tessary" "$share" "$work/www"
chmod 755 "$work" "$work/www"  # nginx workers run as an unprivileged user
printf '{"access_token":"bench","token_type":"bearer","email":"%s"}' "$email" >"$home/.config/Tessary/account_session.json"

echo "preparing ${size_mib} MiB of random data and a folder tree..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$share/big.bin"
ln "$share/big.bin" "$work/www/big.bin"  # one inode: every server reads the same cached pages
tree="$share/tree"
mkdir -p "$tree"
cp -r /usr/include "$tree/include"                        # many small compressible files
for i in 1 2 3; do head -c $((16 * 1024 * 1024)) /dev/urandom >"$tree/random-$i.bin"; done  # incompressible
python3 - "$tree/log.txt" <<'PY'
import random, sys
random.seed(7)
words = "node share folder file device token zip archive stream chunk peer owner upload download".split()
with open(sys.argv[1], "w") as f:
    for n in range(600000):
        f.write(f"{n:08d} " + " ".join(random.choice(words) for _ in range(8)) + "\n")
PY
tree_mib=$(du -sm "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)

HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= TESSARY_BIND=127.0.0.1 TESSARY_PORT=$node_port \
  AUTH_SERVER_URL=http://127.0.0.1:9 "$TESSARY_BIN" 2>"$work/node.log" &
node_pid=$!

nginx_conf() {  # nginx_conf <workers> <port> <name>
  cat >"$work/nginx-$3.conf" <<NGINX
daemon off;
worker_processes $1;
pid $work/nginx-$3.pid;
error_log $work/nginx-$3-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$2;
    location / { root $work/www; default_type application/octet-stream; }
  }
}
NGINX
}
nginx_conf auto "$nginx_port" auto
nginx_conf 1 "$nginx_one_port" one
nginx -c "$work/nginx-auto.conf" &
nginx_pid=$!
nginx -c "$work/nginx-one.conf" &
nginx_one_pid=$!

cat >"$work/raw_server.py" <<'PY'
import os, socket, sys, threading
path, port = sys.argv[1], int(sys.argv[2])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)

def serve(conn):  # os.sendfile leaves the interpreter's lock: the connections move in parallel
    conn.recv(1)  # the client's go
    with open(path, "rb") as f:
        size, off = os.fstat(f.fileno()).st_size, 0
        while off < size:
            off += os.sendfile(conn.fileno(), f.fileno(), off, size - off)
    conn.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
python3 "$work/raw_server.py" "$share/big.bin" "$raw_port" &
raw_pid=$!

cat >"$work/client.py" <<'PY'
# fetch.py port (http <target> | raw): prints "<seconds> <body bytes>"; the clock runs from connect to EOF.
import socket, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
buf = bytearray(4 << 20)
view = memoryview(buf)
start = time.perf_counter()
s = socket.create_connection(("127.0.0.1", port))
if mode == "raw":
    s.sendall(b"g")
else:
    s.sendall(f"GET {sys.argv[3]} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
total, head, status = 0, b"", None
while True:
    n = s.recv_into(buf)
    if n == 0:
        break
    if mode != "raw" and status is None:
        head += bytes(view[:n])
        end = head.find(b"\r\n\r\n")
        if end < 0:
            continue
        status = int(head[9:12])
        total += len(head) - end - 4
        continue
    total += n
elapsed = time.perf_counter() - start
if mode != "raw" and status != 200:
    sys.exit(f"HTTP status {status}")
print(f"{elapsed:.4f} {total}")
PY

cat >"$work/clients.py" <<'PY'
# clients.py <count> <client.py arguments…>: that many clients at once; prints "<seconds> <body bytes>" for
# all of them together, the clock running from the first start to the last end.
import subprocess, sys, time
count, args = int(sys.argv[1]), sys.argv[2:]
client = sys.argv[0].replace("clients.py", "client.py")
start = time.perf_counter()
runs = [subprocess.Popen([sys.executable, client, *args], stdout=subprocess.PIPE, text=True) for _ in range(count)]
total = 0
for r in runs:
    out, _ = r.communicate()
    if r.returncode != 0:
        sys.exit(f"a client failed: {out}")
    total += int(out.split()[1])
print(f"{time.perf_counter() - start:.4f} {total}")
PY

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$node_port/api/status" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" &&
    curl -s -o /dev/null "http://127.0.0.1:$nginx_one_port/" && break
  sleep 0.1
done

idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/$node_pid/status")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

mbs() { python3 -c "print(round($2 / $1 / 1e6, 1))"; }
ratio() { python3 -c "print(round($1 / $2, 3))"; }
expected=$((size_mib * 1024 * 1024))
# One transfer of every server with <clients> clients, in MB/s (10^6 bytes per second); "raw" is the TCP copy.
declare -A rounds
measure() {  # measure <clients> <name> <port> <client.py mode and target…>
  local clients=$1 name=$2
  shift 2
  read -r s b < <(python3 "$work/clients.py" "$clients" "$@")
  [ "$b" = "$((expected * clients))" ] || echo "warning: $name with $clients clients carried $b bytes, not $((expected * clients))"
  rounds[$name/$clients]+="$(mbs "$s" "$b") "
}
python3 "$work/client.py" "$node_port" http "/api/files/big.bin?device_owner=true" >/dev/null  # the file's pages in the cache
for round in 1 2 3; do
  for clients in 1 8; do
    measure "$clients" raw "$raw_port" raw
    measure "$clients" node "$node_port" http "/api/files/big.bin?device_owner=true"
    measure "$clients" nginx "$nginx_port" http /big.bin
    measure "$clients" nginx-one "$nginx_one_port" http /big.bin
  done
done
ratios() {  # per round: the first list over the second
  python3 -c "import sys; a, b = sys.argv[1].split(), sys.argv[2].split(); print(' '.join(str(round(float(x) / float(y), 3)) for x, y in zip(a, b)))" "$1" "$2"
}

# The zip: the node builds and sends the archive; zip -r -6 only builds it. Best of three.
best() {
  local best_s= bytes=
  for _ in 1 2 3; do
    read -r s b < <(python3 "$work/client.py" "$@")
    bytes=$b
    if [ -z "$best_s" ] || python3 -c "import sys; sys.exit(not $s < $best_s)"; then best_s=$s; fi
  done
  echo "$best_s $bytes"
}
read -r zip_s zip_b < <(best "$node_port" http "/api/folders/tree/download?device_owner=true")
zip_best=
for _ in 1 2 3; do
  rm -f "$work/ref.zip"
  s=$( { TIMEFORMAT=%R; time (cd "$share" && zip -q -r -6 "$work/ref.zip" tree); } 2>&1 )
  if [ -z "$zip_best" ] || python3 -c "import sys; sys.exit(not $s < $zip_best)"; then zip_best=$s; fi
done
ref_b=$(stat -c %s "$work/ref.zip")
# tar | pigz -6 compresses on every core at the same level: the reference for a server with every core.
pigz_best=
for _ in 1 2 3; do
  s=$( { TIMEFORMAT=%R; time (tar -C "$share" -cf - tree | pigz -6 >"$work/ref.tgz"); } 2>&1 )
  if [ -z "$pigz_best" ] || python3 -c "import sys; sys.exit(not $s < $pigz_best)"; then pigz_best=$s; fi
done
pigz_b=$(stat -c %s "$work/ref.tgz")

peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$node_pid/status")
# .owner marks which node owns the folder; it stays while the node runs.
leftover=$(find "$home/.tessary/tmp" -mindepth 1 ! -name .owner 2>/dev/null | wc -l)

echo
echo "download of ${size_mib} MiB, MB/s of each of three rounds (8 clients: all of them together)"
for clients in 1 8; do
  echo " $clients client(s)"
  echo "  raw TCP copy (sendfile):         ${rounds[raw/$clients]}"
  echo "  nginx, one worker per core:      ${rounds[nginx/$clients]}"
  echo "  nginx, one worker:               ${rounds[nginx-one/$clients]}"
  echo "  node:                            ${rounds[node/$clients]}"
  echo "  ratio node / nginx (per core):   $(ratios "${rounds[node/$clients]}" "${rounds[nginx/$clients]}")"
  echo "  ratio node / nginx (one worker): $(ratios "${rounds[node/$clients]}" "${rounds[nginx-one/$clients]}")"
  echo "  ratio node / raw copy:           $(ratios "${rounds[node/$clients]}" "${rounds[raw/$clients]}")"
done
echo "zip of a ${tree_mib} MiB tree of ${tree_files} files (best of 3)"
echo "  node zip download:       ${zip_s} s, archive ${zip_b} bytes"
echo "  zip -r -6:               ${zip_best} s, archive ${ref_b} bytes"
echo "  tar | pigz -6:           ${pigz_best} s, archive ${pigz_b} bytes"
echo "  ratio zip time / node:   $(ratio "$zip_best" "$zip_s")"
echo "  ratio pigz time / node:  $(ratio "$pigz_best" "$zip_s")"
echo "node peak RSS (VmHWM):     ${peak_kib} KiB (${idle_kib} KiB before the transfers)"
echo "leftover temporary files:  ${leftover}"
echo "load average (1, 5, 15 min): ${load_before} before, $(cut -d' ' -f1-3 /proc/loadavg) after"
