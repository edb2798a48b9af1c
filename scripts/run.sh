#!/usr/bin/env bash
# Builds the release programs alone (no tests, no benchmarks), installs them
# and their signatures side by side into one folder that only root can change
# (the agent trusts its app only there), and runs the agent's service main in
# the foreground with the real data folder. With a display, the app is
# started too. Says in one line what each step does; once the agent is up,
# says how to open the app, where its log is and how to stop it (Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "run as root: the agent is a system service" >&2
  exit 1
fi

step() { echo "==> $*"; }

prefix=/opt/tarnwick
app="$prefix/tarnwick-app"
log=/var/lib/tarnwick/logs/agent.log
socket=/run/tarnwick/agent.sock

bash scripts/setup.sh

step "configuring the release build in build/release"
cmake --preset release >/dev/null
# The programs' own build steps, out of every step of the whole build;
# ninja's progress lines count only those still to do.
steps=$(ninja -C build/release -t commands twk_programs | wc -l)
all=$(ninja -C build/release -t commands | wc -l)
step "building the agent, the app and the verifier: $steps build steps (the whole build, with the tests and benchmarks, has $all)"
cmake --build --preset programs

step "installing the programs into $prefix"
install -d -o root -g root -m 0755 "$prefix"
# Each program with the signature the build made beside it: the agent serves
# the app only when that signature verifies with the key it pins.
for program in desktop/agent/tarnwick-agent desktop/app/tarnwick-app desktop/verifier/tarnwick-verifier; do
  if [[ -f "build/release/$program" ]]; then
    install -o root -g root -m 0755 "build/release/$program" "$prefix/"
    install -o root -g root -m 0644 "build/release/$program.minisig" "$prefix/"
  fi
done
# The verifier finds its inference engine beside itself, and its models in
# the folder "models" there (present only in a build given the models and
# their pinned digests).
verifier=build/release/desktop/verifier
if [[ -f "$verifier/libonnxruntime.so.1" ]]; then
  install -o root -g root -m 0644 "$verifier/libonnxruntime.so.1" "$prefix/"
fi
install -d -o root -g root -m 0755 "$prefix/models"
if [[ -d "$verifier/models" ]]; then
  install -o root -g root -m 0644 "$verifier/models"/*.onnx "$prefix/models/"
fi

step "starting the agent (its lines go to $log)"
trap 'kill -TERM "$agent" 2>/dev/null; wait "$agent"' INT TERM
"$prefix/tarnwick-agent" service &
agent=$!
# The agent is up once it listens; one that stops before that has failed.
while [[ ! -S "$socket" ]]; do
  if ! kill -0 "$agent" 2>/dev/null; then
    wait "$agent" && status=0 || status=$?
    echo "the agent stopped (exit status $status); see $log" >&2
    exit 1
  fi
  sleep 0.2
done

user="${SUDO_USER:-root}"
if [[ -x "$app" && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  step "starting the app as $user"
  runuser -u "$user" -- "$app" &
fi
cat <<EOF

The agent is running (process $agent), listening on $socket.
  Open the app:  $app
                 as the desktop user, in their session
  Agent's log:   $log
                 follow it with: tail -f $log
  Stop:          Ctrl-C here
EOF
wait "$agent"
