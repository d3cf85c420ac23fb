#!/usr/bin/env bash
# GET /api/status throughput and latency of the node against nginx serving a static JSON file of the same bytes,
# with wrk on loopback in one run: nginx as it ships (one worker per core) is the reference, nginx with one worker
# is shown beside it; three rounds, node and nginx in turn, with the load average. Also the system calls per
# request of both and the idle memory of the server-only node. Prints figures and ratios; never fails on them.
#
#   CONNECTIONS=256 bench/status_throughput.sh   (default 32 connections)
#   TESSARY_BIN=path/to/tessary (or BUILD_DIR=build folder) skips the build (default: Release in build-bench).
#
# System calls per request: N requests in a row on one kept-alive connection (a small Python client), counted
# over every thread of the server with `perf stat -e raw_syscalls:sys_enter` (little overhead), or with
# `strace -f -c` when perf cannot count here; the count of the same time without requests (the node's background
# tasks) is taken off, and the rest divided by N.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in wrk nginx-light strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
if [ -z "${TESSARY_BIN:-}" ] && [ -n "${BUILD_DIR:-}" ]; then TESSARY_BIN="$BUILD_DIR/tessary"; fi
if [ -z "${TESSARY_BIN:-}" ]; then
  bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
  TESSARY_BIN=./build-bench/tessary
fi
N=${N:-2000}

work=$(mktemp -d)
nginx_one_pid=
trap 'kill $node_pid $nginx_pid $nginx_one_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node_port=$(port)
nginx_port=$(port)

mkdir -p "$work/home" "$work/www"
HOME="$work/home" TESSARY_BIND=127.0.0.1 TESSARY_PORT=$node_port AUTH_SERVER_URL=http://127.0.0.1:9 \
  "$TESSARY_BIN" 2>"$work/node.log" &
node_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$node_port/api/status" -o "$work/www/status.json" && break; sleep 0.05; done
# nginx's workers run as another user: the file must be readable for them.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/status.json"

# nginx as it ships (one worker per core) is the reference; one worker is shown beside it, labelled.
nginx_conf() {  # nginx_conf <workers> <port> <name>
  cat > "$work/nginx-$3.conf" <<NGINX
daemon off;
worker_processes $1;
pid $work/nginx-$3.pid;
error_log $work/nginx-$3-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$2;
    location / { root $work/www; default_type application/json; }
  }
}
NGINX
}
nginx_one_port=$(port)
nginx_conf auto "$nginx_port" auto
nginx_conf 1 "$nginx_one_port" one
nginx -c "$work/nginx-auto.conf" &
nginx_pid=$!
nginx -c "$work/nginx-one.conf" &
nginx_one_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/status.json" &&
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_one_port/status.json" && break
  sleep 0.05
done

sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' /proc/$node_pid/status)

# N requests on one connection (a program of its own, so that perf can run it).
cat > "$work/requests.py" <<'PY'
import http.client, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(n):
    c.request("GET", path)
    r = c.getresponse(); r.read()
    assert r.status == 200, r.status
PY
requests() { python3 "$work/requests.py" "$@"; }
# System calls of every thread of the processes `pids` (comma-separated) while `cmd` runs.
count_calls() {
  local pid=$1; shift
  if perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$work/perf.txt" -- "$@" 2>/dev/null &&
    grep -q sys_enter "$work/perf.txt" && ! grep -q "not supported" "$work/perf.txt"; then
    # "<not counted>": no thread ran at all meanwhile.
    awk -F, '/sys_enter/ {print ($1 ~ /^[0-9]+$/) ? $1 : 0}' "$work/perf.txt"
  else
    local tids; tids=$(for p in ${pid//,/ }; do ls /proc/"$p"/task; done | sed 's/^/-p /')
    # shellcheck disable=SC2086
    strace -f -c -o "$work/strace.txt" $tids 2>/dev/null &
    local st=$!; sleep 0.5
    "$@"
    kill -INT $st; wait $st 2>/dev/null || true
    awk '$NF == "total" {print $4}' "$work/strace.txt"
  fi
}
per_request() {
  local pid=$1 port=$2 path=$3
  requests "$port" "$path" 200  # warm-up: the first requests start the worker threads
  local start=$SECONDS busy idle
  busy=$(count_calls "$pid" python3 "$work/requests.py" "$port" "$path" "$N")
  local took=$((SECONDS - start + 1))
  idle=$(count_calls "$pid" sleep "$took")
  python3 -c "print(round(max($busy - $idle, 0) / $N, 1))"
}
nginx_pids=$(echo "$nginx_pid" $(pgrep -P "$nginx_pid") | tr ' ' ',')
node_calls=$(per_request "$node_pid" "$node_port" /api/status)
nginx_calls=$(per_request "$nginx_pids" "$nginx_port" /status.json)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Three rounds, node and references in turn, so that a change of load falls on all of them alike.
run() { wrk -t2 -c"${CONNECTIONS:-32}" -d5s --latency "$1" >> "$work/$2.txt"; }
for round in 1 2 3; do
  run "http://127.0.0.1:$node_port/api/status" node
  run "http://127.0.0.1:$nginx_port/status.json" nginx
  run "http://127.0.0.1:$nginx_one_port/status.json" nginx-one
done
rps() { awk '/Requests\/sec/ {printf "%s%s", sep, $2; sep=" "}' "$work/$1.txt"; }
p99() { awk '$1=="99%" {printf "%s%s", sep, $2; sep=" "}' "$work/$1.txt"; }
worst() { awk '$1=="Latency" {printf "%s%s", sep, $4; sep=" "}' "$work/$1.txt"; }
ratios() {  # per round: $1's requests per second over $2's
  python3 -c "import sys; a, b = sys.argv[1].split(), sys.argv[2].split(); print(' '.join(str(round(float(x) / float(y), 3)) for x, y in zip(a, b)))" "$(rps "$1")" "$(rps "$2")"
}

# A refusal is served faster than an answer: say so rather than compare it.
for f in node nginx nginx-one; do
  if grep -q "Non-2xx\|Socket errors" "$work/$f.txt"; then echo "warning: $f had errors: $(grep 'Non-2xx\|Socket errors' "$work/$f.txt" | tr '\n' ' ')"; fi
done
echo "wrk, ${CONNECTIONS:-32} connections, 5 s, three rounds (each figure is one round)"
echo "  node:                       $(rps node) req/s; p99 $(p99 node); worst $(worst node)"
echo "  nginx, one worker per core: $(rps nginx) req/s; p99 $(p99 nginx); worst $(worst nginx)"
echo "  nginx, one worker:          $(rps nginx-one) req/s; p99 $(p99 nginx-one); worst $(worst nginx-one)"
echo "throughput ratio node / nginx (one worker per core): $(ratios node nginx)"
echo "throughput ratio node / nginx (one worker):          $(ratios node nginx-one)"
echo "system calls per request ($N in a row on one connection): node $node_calls, nginx $nginx_calls"
echo "reply size: $(stat -c %s "$work/www/status.json") bytes (the same bytes for both)"
echo "idle memory of the node: ${idle_kib} KiB RSS"
echo "load average (1, 5, 15 min): ${load_before} before, $(cut -d' ' -f1-3 /proc/loadavg) after"
