#!/usr/bin/env bash
# Reports a running agent's CPU use and resident memory over a time window,
# from /proc: the share of one core its threads used and the highest and
# last resident set size seen (sampled every second).
#
#   bash bench/agent/idle_usage.sh [pid] [seconds]
#
# The pid defaults to the running tarnwick-agent, the window to 60 s.
# Goal for an idle agent with its enforcement loop running: under 0.5% of a
# core and under 30 MB.
set -euo pipefail

pid="${1:-$(pgrep -o -x tarnwick-agent || true)}"
seconds="${2:-60}"
if [[ -z "$pid" || ! -r "/proc/$pid/stat" ]]; then
  echo "no running agent (give its pid)" >&2
  exit 1
fi

ticks_per_second=$(getconf CLK_TCK)

# utime + stime of every thread, in clock ticks (fields 14 and 15 of
# /proc/<pid>/stat, counted after the command name, which may hold spaces).
cpu_ticks() {
  local stat
  stat=$(<"/proc/$pid/stat")
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}

rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"
}

start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
max_rss=0
for ((i = 0; i < seconds; i++)); do
  sleep 1
  rss=$(rss_kb)
  ((rss > max_rss)) && max_rss=$rss
done
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)

awk -v ticks=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" \
    -v ns=$((end_ns - start_ns)) -v max_rss="$max_rss" -v rss="$rss" -v pid="$pid" 'BEGIN {
  printf "agent %d over %.1f s: cpu %.3f%% of one core, rss %.1f MB (max %.1f MB)\n",
         pid, ns / 1e9, 100 * (ticks / hz) / (ns / 1e9), rss / 1024, max_rss / 1024
}'
