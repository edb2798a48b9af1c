#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests under ASan/UBSan, the web interface's tests in headless Chromium and
# each fuzz target for a bounded time. Prints the time of each stage at the
# end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_times=()
print_stage_times() {
  local line
  echo "stage times:"
  for line in "${stage_times[@]}"; do echo "  $line"; done
}
trap print_stage_times EXIT

# stage <name> <command...>: runs the command and records how long it took,
# a failed stage too. The command runs where `set -e` does not apply, so
# the functions below chain their steps with &&.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local line
  line=$(printf '%-12s %4d s' "$name" $((SECONDS - start)))
  ((status == 0)) || line+=" (failed)"
  stage_times+=("$line")
  return "$status"
}

stage setup bash scripts/setup.sh
stage layers bash scripts/check_layers.sh

stage configure cmake --preset debug >/dev/null
stage "debug build" cmake --build --preset debug
stage ctest ctest --preset debug

# The debug build has just built the page (tarnwick-app embeds it), so the
# page's tests run on that build instead of building it again.
page_tests() {
  npm --prefix desktop/app/ui run --silent test &&
    npm --prefix desktop/app/ui run --silent test:browser
}
if [[ -f desktop/app/ui/package.json ]]; then
  stage "page tests" page_tests
fi

# fuzz.sh builds too; done here first, its own build finds nothing to do.
fuzz_build() {
  cmake --preset fuzz >/dev/null &&
    cmake --build --preset fuzz
}
stage "fuzz build" fuzz_build
stage "fuzz run" bash scripts/fuzz.sh "${TWK_FUZZ_SECONDS:-60}"
