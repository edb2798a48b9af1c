#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one, all at once, for
# the given number of seconds (default 60) from its seed corpus. Fails when
# any target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

shopt -s nullglob
targets=(build/fuzz/fuzz/*)
pids=()
for exe in "${targets[@]}"; do
  [[ -x "$exe" && ! -d "$exe" ]] || continue
  name=$(basename "$exe")
  work="build/fuzz/runs/$name"
  rm -rf "$work" && mkdir -p "$work/corpus"
  seeds=()
  if [[ -f "$exe.corpus" ]]; then
    seeds=("$(cat "$exe.corpus")")
  fi
  ( cd "$work" && "$OLDPWD/$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 corpus "${seeds[@]}" >log 2>&1 ) &
  pids+=("$!:$name")
done

failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: no crash in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/runs/$name/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz/runs/$name/log"; failed=1
  fi
done
exit "$failed"
