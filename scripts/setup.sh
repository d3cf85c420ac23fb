#!/usr/bin/env bash
# Installs every Debian package the build, the node and the tests need. Idempotent: it only calls apt-get
# when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev libicu-dev libfmt-dev
  libzip-dev
  libgtest-dev libgmock-dev googletest
  curl iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
