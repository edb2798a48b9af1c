#!/usr/bin/env bash
# Builds the release programs, installs them and their signatures side by side
# into one folder that only root can change (the agent trusts its app only
# there), and runs the agent's service main in the foreground with the real
# data folder. With a display, the app is started too. Stop the agent with
# Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "run as root: the agent is a system service" >&2
  exit 1
fi

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

prefix=/opt/tarnwick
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

echo "installed in $prefix"
echo "agent log:    /var/lib/tarnwick/logs/agent.log"
echo "agent socket: /run/tarnwick/agent.sock"

if [[ -x "$prefix/tarnwick-app" ]]; then
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    user="${SUDO_USER:-root}"
    echo "starting the app as $user"
    runuser -u "$user" -- "$prefix/tarnwick-app" &
  else
    echo "no display: start the app in a desktop session with $prefix/tarnwick-app"
  fi
fi

trap 'kill -TERM "$agent" 2>/dev/null; wait "$agent"' INT TERM
"$prefix/tarnwick-agent" service &
agent=$!
wait "$agent"
