#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
for exe in build/release/bench/*; do
  [[ -f "$exe" && -x "$exe" ]] || continue
  name=$(basename "$exe")
  if (($# == 0)) || [[ " $* " == *" $name "* ]]; then
    echo "== $name"; "$exe"
  fi
done
