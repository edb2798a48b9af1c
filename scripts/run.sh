#!/usr/bin/env bash
# Builds the release programs and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "The agent program is not built yet: nothing to run."
