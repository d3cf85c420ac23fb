# Sourced by the backup and zip benchmarks: installs the reference tools they compare against, builds their
# driver (Release) unless BENCH_BIN names one, and makes a scratch folder removed on exit ($WORK).
#   bench_prepare <driver target> <package>...
bench_prepare() {
  local target=$1 missing="" p
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
  fi
  if [ -z "${BENCH_BIN:-}" ]; then
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF "${launcher[@]}" >/dev/null
    cmake --build build-bench --target "$target" -j "${BUILD_JOBS:-4}" >/dev/null
    BENCH_BIN=$PWD/build-bench/$target
  fi
  WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tessary-bench.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  export BENCH_BIN WORK PYTHONPATH="$PWD/bench${PYTHONPATH:+:$PYTHONPATH}"
}
