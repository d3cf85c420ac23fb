#!/usr/bin/env bash
# Installs what is missing, builds the UI and the node, and starts it (port 8080 unless TESSARY_PORT says
# otherwise). With a display it opens its window; without one it runs server-only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-ui.sh
bash scripts/build.sh build -DTESSARY_TESTS=OFF -DTESSARY_GUI=ON
export TESSARY_WEBROOT="${TESSARY_WEBROOT:-$PWD/dist}"
exec ./build/tessary
