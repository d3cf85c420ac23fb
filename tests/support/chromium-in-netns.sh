#!/usr/bin/env bash
# Debian's chromium inside the network namespace named by TESSARY_NETNS, for tools that take a browser path
# and no wrapper arguments (playwright's executablePath). CHROMIUM_PATH overrides the browser.
set -euo pipefail
: "${TESSARY_NETNS:?TESSARY_NETNS must name the network namespace}"
exec "$(dirname "$0")/in-netns.sh" "$TESSARY_NETNS" "${CHROMIUM_PATH:-/usr/bin/chromium}" "$@"
