# Shared start of the loopback benchmarks that run one node: sourced, not run.
#   bench_node_binary             TESSARY_BIN, built in build-bench unless given (or BUILD_DIR/tessary)
#   bench_port                    a free loopback port
#   bench_signed_in_home <home>   a home with a signed-in account (no account server is called); prints the
#                                 account's Default folder, which the owner's requests reach
#   bench_start_node <home> <port> [VAR=value…]   starts the node with extra environment, waits for its first
#                                 answer; its pid is in $node_pid and it is stopped on exit
#   bench_stop_node               stops it

bench_node_binary() {
  if [ -z "${TESSARY_BIN:-}" ] && [ -n "${BUILD_DIR:-}" ]; then TESSARY_BIN="$BUILD_DIR/tessary"; fi
  if [ -z "${TESSARY_BIN:-}" ]; then
    bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
    TESSARY_BIN=./build-bench/tessary
  fi
}

bench_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

BENCH_EMAIL=bench@example.com
bench_signed_in_home() {
  mkdir -p "$1/.config/Tessary" "$1/TSY_$BENCH_EMAIL/Default"
  printf '{"access_token":"bench","token_type":"bearer","email":"%s"}' "$BENCH_EMAIL" \
    >"$1/.config/Tessary/account_session.json"
  echo "$1/TSY_$BENCH_EMAIL/Default"
}

node_pid=
bench_stop_node() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
    node_pid=
  fi
}

bench_start_node() {
  local home=$1 port=$2
  shift 2
  env HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= TESSARY_BIND=127.0.0.1 TESSARY_PORT="$port" \
    AUTH_SERVER_URL=http://127.0.0.1:9 "$@" "$TESSARY_BIN" 2>>"$home/node.log" &
  node_pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && return 0
    sleep 0.05
  done
  echo "the node did not answer; its log:" >&2
  cat "$home/node.log" >&2
  return 1
}
