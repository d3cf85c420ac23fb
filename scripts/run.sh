#!/usr/bin/env bash
# Installs what is missing, builds the node and starts it (port 8080 unless TESSARY_PORT says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DTESSARY_TESTS=OFF
exec ./build/tessary
