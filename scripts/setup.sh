#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# then the web interface's Node packages. Safe to run again: it installs only
# what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  clang-format clang-tidy
  # libraries
  libsqlcipher-dev sqlcipher libssl-dev libsodium-dev libargon2-dev argon2
  libexpected-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev
  libavahi-core-dev libqrencode-dev libjpeg62-turbo-dev libv4l-dev libbrotli-dev libsystemd-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-zeroconf age python3-nacl bubblewrap xvfb chromium nodejs
  nftables iproute2 librsvg2-bin imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

ui="$(cd "$(dirname "$0")/.." && pwd)/desktop/app/ui"
if [[ -f "$ui/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$ui/node_modules/.lock-sum" || "$(cat "$ui/node_modules/.lock-sum")" != "$lock_sum" ]]; then
    (cd "$ui" && npm ci --no-audit --no-fund)
    echo "$lock_sum" >"$ui/node_modules/.lock-sum"
  fi
fi
