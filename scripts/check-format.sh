#!/usr/bin/env bash
# Checks that the C++ sources are as clang-format (the .clang-format at the top) would write them.
#   scripts/check-format.sh            every tracked C++ file
#   scripts/check-format.sh FILE...    only these
# Lists the files that differ and exits non-zero when any does; changes nothing (run `clang-format -i` to fix).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed (scripts/setup.sh --tests)" >&2; exit 2; }

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:web/**')
fi

bad=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=$((bad + 1))
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad of ${#files[@]} files differ from clang-format's output" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
