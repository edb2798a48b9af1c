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
# The app's window, measured as a user's PC runs it: its memory after a minute
# idle, as shipped and with each memory setting left off.
if (($# == 0)) || [[ " $* " == *" app_memory "* ]]; then
  echo "== app_memory"; python3 desktop/app/tools/measure_app.py
fi
