#!/usr/bin/env bash
# QR decoding of a 4K screenshot (PNG, 3840 × 2160) and a 24-megapixel photo (JPEG, 6000 × 4000), each with one
# WireGuard configuration code: the node's file scan against zbarimg on the same file. Medians of several runs,
# peak RSS of each; prints figures and ratios, never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in qrencode imagemagick zbar-tools time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
bash scripts/build.sh build-bench-qr -DTESSARY_TESTS=ON -DTESSARY_GUI=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-qr --target tessary-qr-bench >/dev/null
bench_bin="$PWD/build-bench-qr/tests/tessary-qr-bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/wg.conf" <<'CONF'
[Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.7.0.2/32
DNS = 1.1.1.1

[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = vpn.example.net:51820
CONF
qrencode -8 -l M -s 6 -m 4 -o "$work/code.png" -r "$work/wg.conf"
# A desktop-like screenshot: flat panels and text-like noise strips, the code in a window in the middle.
convert -size 3840x2160 xc:'#2b2d31' \
  \( -size 3000x1600 xc:'#f4f4f4' \) -geometry +420+280 -composite \
  \( -size 2800x60 xc: +noise Random -colorspace gray \) -geometry +520+400 -composite \
  "$work/code.png" -geometry +1700+900 -composite "$work/screenshot-4k.png"
# A photo: noisy texture everywhere, the code slightly blurred.
convert -size 6000x4000 xc:gray60 -attenuate 0.6 +noise Gaussian \
  \( "$work/code.png" -resize 300% -blur 0x1.2 \) -geometry +2300+1300 -composite \
  -quality 90 "$work/photo-24mp.jpg"

RUNS="${RUNS:-5}"
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
measure() {  # label, command...
  local label=$1; shift
  local times=() rss=0
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/out" 2>/dev/null || true
    end=$(date +%s%N)
    times+=("$(( (end - start) / 1000000 ))")
    local r; r=$(tail -1 "$work/rss"); (( r > rss )) && rss=$r
  done
  local med; med=$(printf '%s\n' "${times[@]}" | median)
  echo "$label $med $rss $(head -c 60 "$work/out" | tr '\n' ' ')"
}

printf '%-18s %-8s %10s %12s  %s\n' image tool "ms (med)" "peak RSS KiB" output
for img in screenshot-4k.png photo-24mp.jpg; do
  read -r _ ours_ms ours_rss ours_out < <(measure tessary "$bench_bin" "$work/$img")
  read -r _ ref_ms ref_rss ref_out < <(measure zbarimg zbarimg -q --raw "$work/$img")
  printf '%-18s %-8s %10s %12s  %s\n' "$img" tessary "$ours_ms" "$ours_rss" "$ours_out"
  printf '%-18s %-8s %10s %12s  %s\n' "$img" zbarimg "$ref_ms" "$ref_rss" "found: $( [ -n "$ref_out" ] && echo yes || echo no)"
  awk -v a="$ours_ms" -v b="$ref_ms" -v c="$ours_rss" -v d="$ref_rss" -v i="$img" \
    'BEGIN { printf "%-18s time ratio tessary/zbarimg %.2f, peak RSS ratio %.2f\n", i, (b>0?a/b:0), (d>0?c/d:0) }'
done
