#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests under ASan/UBSan, the web interface's tests in headless Chromium and
# each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layers.sh

cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

if [[ -f desktop/app/ui/package.json ]]; then
  npm --prefix desktop/app/ui run --silent test:all
fi

bash scripts/fuzz.sh "${TWK_FUZZ_SECONDS:-60}"
