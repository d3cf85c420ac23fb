#!/usr/bin/env bash
# The transport under pressure, on this machine: the owner's GET /api/status latency alone and with 2,000
# hostile connections (idle and half-sent headers, from this machine's LAN address so they count as another
# computer's); a web-root download over HTTP/2 against HTTP/1.1; the node's memory with 10,000 idle
# connections. Prints figures and ratios; never fails on them.
#
#   bench/transport.sh [download size in MiB, default 512]
#   TESSARY_BIN=path/to/tessary skips the build (default: a RelWithDebInfo build in build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
for p in wrk curl python3; do
  command -v "$p" >/dev/null || { echo "bench: $p missing (bash scripts/setup.sh --tests)"; exit 1; }
done
if [ -z "${TESSARY_BIN:-}" ]; then
  bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF
  TESSARY_BIN=./build-bench/tessary
fi

work=$(mktemp -d)
node_pid= flood_pid=
trap 'kill $node_pid $flood_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
lan_ip=$(ip -4 route get 1.1.1.1 2>/dev/null | awk '{for(i=1;i<NF;i++) if($i=="src") print $(i+1)}' | head -1)
mkdir -p "$work/home" "$work/web"
echo '<html></html>' > "$work/web/index.html"
head -c $((size_mib << 20)) /dev/urandom > "$work/web/big.bin"

HOME="$work/home" TESSARY_BIND=0.0.0.0 TESSARY_PORT=$port TESSARY_WEBROOT="$work/web" AUTH_SERVER_URL=http://127.0.0.1:9 \
  "$TESSARY_BIN" 2>"$work/node.log" &
node_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/api/status" -o /dev/null && break; sleep 0.05; done
rss() { awk '/VmRSS/ {print $2}' /proc/$node_pid/status; }
p99() { wrk -t2 -c8 -d5s --latency "http://127.0.0.1:$port/api/status" | awk '$1=="99%" {print $2}'; }

# Holds connections open until killed: "idle" ones send nothing, the others half a header block.
cat > "$work/flood.py" <<'PY'
import resource, socket, sys, time
host, port, idle, slow = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(idle + slow):
    try:
        s = socket.create_connection((host, port), timeout=5)
        if i >= idle:
            s.send(b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Wait: ")
        held.append(s)
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(3600)
PY

alone=$(p99)
if [ -n "$lan_ip" ]; then
  python3 "$work/flood.py" "$lan_ip" "$port" 1000 1000 > "$work/flood.txt" &
  flood_pid=$!
  for _ in $(seq 100); do [ -s "$work/flood.txt" ] && break; sleep 0.1; done
  flooded=$(p99)
  kill $flood_pid; flood_pid=
  echo "owner p99 of GET /api/status: alone $alone, with 2,000 hostile connections from $lan_ip $flooded"
else
  echo "owner p99 of GET /api/status: alone $alone (no LAN address here for the hostile connections)"
fi

speed() { curl -s "$@" -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/big.bin"; }
h1=$(speed --http1.1)
h2=$(speed --http2-prior-knowledge)
echo "download of ${size_mib} MiB: HTTP/1.1 $((${h1%.*} >> 20)) MiB/s, HTTP/2 $((${h2%.*} >> 20)) MiB/s," \
     "ratio h2/h1 $(python3 -c "print(round($h2/$h1, 3))")"

sleep 1
before=$(rss)
python3 "$work/flood.py" 127.0.0.1 "$port" 10000 0 > "$work/idle.txt" &
flood_pid=$!
for _ in $(seq 300); do [ -s "$work/idle.txt" ] && break; sleep 0.1; done
sleep 1
echo "memory: ${before} KiB RSS idle, $(rss) KiB RSS with $(cat "$work/idle.txt") idle connections open"
