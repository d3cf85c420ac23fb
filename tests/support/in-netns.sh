#!/usr/bin/env bash
# Runs a command inside a test host's network namespace (a NetLab host): in-netns.sh NAME COMMAND [ARG]...
# Inside, 127.0.0.1 is that host's loopback, so a browser started this way is the node's own UI.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: in-netns.sh NAME COMMAND [ARG]..." >&2
  exit 2
fi
ns=$1
shift
exec ip netns exec "$ns" "$@"
