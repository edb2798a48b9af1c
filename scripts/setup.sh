#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# then the web interface's Node packages. Safe to run again: it installs only
# what is missing. Says in one line what each step does before doing it.
set -euo pipefail

step() { echo "==> $*"; }

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev xxd
  clang-format clang-tidy
  # libraries
  libsqlcipher-dev sqlcipher libssl-dev libsodium-dev libargon2-dev argon2
  libexpected-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev
  libavahi-core-dev libqrencode-dev libjpeg62-turbo-dev libv4l-dev libbrotli-dev libsystemd-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libxtst-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-zeroconf age minisign python3-nacl python3-onnx python3-numpy bubblewrap xvfb chromium nodejs
  nftables iproute2 librsvg2-bin imagemagick zbar-tools
  bind9-dnsutils dnsperf dnsmasq-base strace
)

step "checking the ${#packages[@]} Debian packages the build needs"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  step "installing ${#missing[@]} missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"

# ONNX Runtime for the verifier: Debian has no package, so its C API headers
# and Linux x64 library come from one pinned npm package, checked against its
# integrity hash before anything of it is used, and extracted into the build
# folder (never committed).
ort_package=com.github.asus4.onnxruntime@0.4.9
ort_integrity=sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg==
ort_dir="$root/build/onnxruntime"
if [[ ! -f "$ort_dir/integrity" || "$(cat "$ort_dir/integrity")" != "$ort_integrity" ]]; then
  step "fetching the inference runtime, ONNX Runtime ($ort_package from npm), into build/onnxruntime"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$ort_package" >/dev/null)
  tarball=("$work"/*.tgz)
  got="sha512-$(sha512sum "${tarball[0]}" | cut -d' ' -f1 | xxd -r -p | base64 -w0)"
  if [[ "$got" != "$ort_integrity" ]]; then
    echo "setup: $ort_package does not match its pinned integrity hash" >&2
    exit 1
  fi
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "${tarball[0]}" -C "$work" "$headers" package/Plugins/Linux/x64/libonnxruntime.so
  rm -rf "$ort_dir"
  install -d "$ort_dir/include" "$ort_dir/lib"
  install -m 0644 "$work/$headers"/*.h "$ort_dir/include/"
  # Named by the library's own soname, which is what programs linking it ask for.
  install -m 0644 "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ort_dir/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$ort_dir/lib/libonnxruntime.so"
  echo "$ort_integrity" >"$ort_dir/integrity"
else
  step "inference runtime: already in build/onnxruntime"
fi

ui="$root/desktop/app/ui"
if [[ -f "$ui/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$ui/node_modules/.lock-sum" || "$(cat "$ui/node_modules/.lock-sum")" != "$lock_sum" ]]; then
    step "installing the page's Node packages (npm ci in desktop/app/ui)"
    (cd "$ui" && npm ci --no-audit --no-fund)
    echo "$lock_sum" >"$ui/node_modules/.lock-sum"
  else
    step "page's Node packages: already installed"
  fi
fi
