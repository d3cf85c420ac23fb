#!/usr/bin/env bash
# GET /api/status throughput and latency of the node against nginx serving a static JSON file, with wrk on
# loopback; also the idle memory of the server-only node. Prints figures and ratios; never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in wrk nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF -DCMAKE_BUILD_TYPE=Release

work=$(mktemp -d)
trap 'kill $node_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node_port=$(port)
nginx_port=$(port)

mkdir -p "$work/home" "$work/www"
HOME="$work/home" TESSARY_BIND=127.0.0.1 TESSARY_PORT=$node_port AUTH_SERVER_URL=http://127.0.0.1:9 \
  ./build-bench/tessary 2>"$work/node.log" &
node_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$node_port/api/status" -o "$work/www/status.json" && break; sleep 0.05; done

cat > "$work/nginx.conf" <<NGINX
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/www; default_type application/json; }
  }
}
NGINX
nginx -c "$work/nginx.conf" &
nginx_pid=$!
sleep 0.5

sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' /proc/$node_pid/status)

run() { wrk -t2 -c32 -d5s --latency "$1" | tee "$work/$2.txt" >/dev/null; }
run "http://127.0.0.1:$node_port/api/status" node
run "http://127.0.0.1:$nginx_port/status.json" nginx
rps() { awk '/Requests\/sec/ {print $2}' "$work/$1.txt"; }
p99() { awk '$1=="99%" {print $2}' "$work/$1.txt"; }

echo "node:  $(rps node) req/s, p99 $(p99 node)"
echo "nginx: $(rps nginx) req/s, p99 $(p99 nginx)"
echo "throughput ratio node/nginx: $(python3 -c "print(round($(rps node)/$(rps nginx), 3))")"
echo "idle memory of the node: ${idle_kib} KiB RSS"
