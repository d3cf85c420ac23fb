#!/usr/bin/env bash
# Installs every Debian package the build, the node and (with --tests) the tests need. Idempotent: it only
# calls apt-get when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl iproute2
  libboost-dev libnghttp2-dev libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev libicu-dev libfmt-dev
  libzip-dev zlib1g-dev libdeflate-dev
  libzxing-dev libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev libtiff-dev libopenexr-dev libstb-dev
  libx11-dev libxrandr-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxtst-dev xdg-utils
  minisign
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgtest-dev libgmock-dev googletest xvfb xauth dbus dbus-daemon dbus-x11 chromium imagemagick x11-utils wrk nginx-light nghttp2-client
             clang clang-format libclang-rt-14-dev python3 zip unzip rsync
             qrencode jq x11-xserver-utils xclip
             samba smbclient desktop-file-utils)
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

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

# The UI's toolchain needs Node 20.19 or newer; Debian 12's own is older, so take Node 20 from the npm registry.
node_ok() { node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null; }
if ! node_ok; then
  echo "setup: installing Node 20 from the npm registry"
  npm install -g --no-audit --no-fund --loglevel=error node@20
  hash -r
fi
